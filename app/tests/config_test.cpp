#include "config.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "temp_dir.hpp"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;

// A file as the station writes it: every record, unknown keys of the root and of a connect.
constexpr std::string_view kFull = R"({
  "agentHome": "agent",
  "http": {
    "host": "0.0.0.0",
    "port": 4751
  },
  "connects": [
    {
      "id": "ops",
      "enabled": false,
      "kind": "slack",
      "mode": "single-session",
      "requireMention": false,
      "slack": {
        "appToken": "xapp-1",
        "botToken": "xoxb-1",
        "appId": "A1",
        "team": {
          "id": "T1",
          "name": "Team"
        },
        "botName": "Helper",
        "botImage": "https://img"
      },
      "createdBy": {
        "id": "a@b.c",
        "name": "A"
      },
      "bind": {
        "runtime": "codex",
        "model": "gpt-5",
        "effort": "minimal",
        "profile": "p1"
      },
      "zeta": {
        "b": 1,
        "a": [
          1.5,
          -2,
          18446744073709551615
        ]
      },
      "alpha": null
    }
  ],
  "slackConfigTokens": [
    {
      "accessToken": "xoxe.xoxp-1",
      "refreshToken": "xoxe-1",
      "expiresAt": 1760000000000,
      "teamId": "T1",
      "by": "a@b.c",
      "owner": {
        "team": "Team",
        "teamDomain": null,
        "teamIcon": "https://icon",
        "user": "a",
        "email": null,
        "image": null
      }
    }
  ],
  "slackApps": [
    {
      "appId": "A2",
      "name": "Bot",
      "teamId": "T1",
      "by": "a@b.c",
      "created": 1750000000000,
      "oauth": {
        "state": "s",
        "clientId": "c",
        "clientSecret": "cs",
        "redirectUri": "https://r",
        "install": "https://i",
        "botToken": "xoxb-2",
        "installedTeam": "T1"
      }
    }
  ],
  "profiles": [
    {
      "id": "p1",
      "name": "名前 \"one\"",
      "runtime": "claude",
      "access": {
        "kind": "opencode-go",
        "key": "k"
      },
      "home": "homes/p1",
      "env": {
        "A": "1",
        "B": "x\ny"
      },
      "model": "glm-4.6",
      "models": [
        "glm-4.6",
        "kimi-k2"
      ],
      "machine": false,
      "backgroundOnMessage": false
    }
  ],
  "maxNudges": 3,
  "warmMinutes": 30.0,
  "maxWarmClaude": 1,
  "autoArchiveDays": 0.5,
  "telemetry": {
    "errors": true,
    "traces": false
  },
  "updateChannel": "beta",
  "autoUpdate": true,
  "remoteTasks": {
    "allow": [
      "abc"
    ]
  },
  "empty": {},
  "list": []
}
)";

TEST(ConfigFile, FullFileRoundTrips) {
    auto raw = parse_raw(kFull);
    ASSERT_TRUE(raw) << raw.error().full();
    EXPECT_EQ(render(*raw), kFull);
    ASSERT_TRUE(raw->connects);
    EXPECT_EQ((*raw->connects)[0].mode, ConnectMode::single_session);
    EXPECT_EQ(raw->other_keys.size(), 3u);
}

TEST(ConfigFile, WrittenForms) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},  // marker: replaced below by the empty record
        {R"({"maxNudges":3})", "{\n  \"maxNudges\": 3\n}\n"},
        {R"({"warmMinutes":30,"autoArchiveDays":1e0})", "{\n  \"warmMinutes\": 30.0,\n  \"autoArchiveDays\": 1.0\n}\n"},
        {R"({"http":{}})", "{\n  \"http\": {}\n}\n"},
        {R"({"http":null,"telemetry":null,"connects":null})", "{}\n"},
        {R"({"profiles":[]})", "{\n  \"profiles\": []\n}\n"},
        // Enumerations in their one-key object form come back as strings.
        {R"({"connects":[{"id":"c","mode":{"single-session":null},"bind":{"runtime":{"codex":null}}}]})",
         "{\n  \"connects\": [\n    {\n      \"id\": \"c\",\n      \"mode\": \"single-session\",\n      \"bind\": {\n"
         "        \"runtime\": \"codex\"\n      }\n    }\n  ]\n}\n"},
        // A place without id, an owner without name: written as empty texts.
        {R"({"connects":[{"id":"c","slack":{"team":{"name":"T"}},"createdBy":{"id":"x"},"bind":{"runtime":"claude"}}]})",
         "{\n  \"connects\": [\n    {\n      \"id\": \"c\",\n      \"slack\": {\n        \"team\": {\n"
         "          \"id\": \"\",\n          \"name\": \"T\"\n        }\n      },\n      \"createdBy\": {\n"
         "        \"id\": \"x\",\n        \"name\": \"\"\n      },\n      \"bind\": {\n        \"runtime\": \"claude\"\n"
         "      }\n    }\n  ]\n}\n"},
        // Unknown keys of a profile, http, bind, slack and token are dropped; env comes back sorted,
        // a name given twice keeping the later value.
        {R"({"http":{"x":1,"port":1},"profiles":[{"id":"p","home":"h","z":[1],"env":{"B":"1","A":"2","B":"3"}}]})",
         "{\n  \"http\": {\n    \"port\": 1\n  },\n  \"profiles\": [\n    {\n      \"id\": \"p\",\n      \"home\": \"h\",\n"
         "      \"env\": {\n        \"A\": \"2\",\n        \"B\": \"3\"\n      }\n    }\n  ]\n}\n"},
        // A repeated unknown root key keeps the later value at the first place.
        {R"({"b":1,"a":2,"b":{"c":[]}})", "{\n  \"b\": {\n    \"c\": []\n  },\n  \"a\": 2\n}\n"},
        {"\n\t {\"autoUpdate\" : false}\r\n", "{\n  \"autoUpdate\": false\n}\n"},
    };
    EXPECT_EQ(render(RawConfig{}), "{}\n");
    for (const auto& c : cases) {
        if (c.in.empty()) continue;
        auto raw = parse_raw(c.in);
        ASSERT_TRUE(raw) << c.in << ": " << raw.error().full();
        EXPECT_EQ(render(*raw), c.out) << c.in;
    }
}

std::string nested_kept(int levels) {
    // The root counts as the first level; the kept key's arrays make the rest.
    return R"({"deep":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

TEST(ConfigFile, ReadRefusals) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value"},
        {"[]", "invalid type: sequence, expected struct RawConfig"},
        {"null", "invalid type: null, expected struct RawConfig"},
        {"\"x\"", "expected struct RawConfig"},
        {R"({"connects":[{"id":"c"}]})", "missing field `bind` at line 1 column 23"},
        {R"({"connects":[{"id":"c","bind":{}}]})", "missing field `runtime`"},
        {R"({"connects":[{"bind":{"runtime":"claude"}}]})", "missing field `id`"},
        {R"({"connects":[{"id":"c","bind":{"runtime":{"claude":true}}}]})", "invalid type: boolean `true`, expected null"},
        {R"({"connects":[{"id":"c","bind":{"runtime":"Claude"}}]})",
         "unknown variant `Claude`, expected one of `claude`, `codex`"},
        {R"({"connects":[{"id":"c","mode":"multi","bind":{"runtime":"claude"}}]})",
         "unknown variant `multi`, expected one of `multi-session`, `single-session`"},
        {R"({"connects":[{"id":"c","bind":{"runtime":null}}]})", "invalid type: null"},
        {R"({"connects":[1]})", "invalid type: integer `1`, expected struct RawConnect"},
        {R"({"profiles":[{"id":"p","home":"h","access":{"kind":"api"}}]})",
         "unknown variant `api`, expected one of `subscription`, `opencode-go`, `anthropic-api`, `env`"},
        {R"({"profiles":[{"id":"p"}]})", "missing field `home`"},
        {R"({"profiles":[{"id":"p","home":"h","env":{"A":1}}]})", "invalid type: integer `1`, expected a string"},
        {R"({"profiles":[{"id":"p","home":"h","models":["a",null]}]})", "invalid type: null, expected a string"},
        {R"({"maxNudges":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"maxNudges":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"maxNudges":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"http":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"warmMinutes":"30"})", "invalid type: string \"30\", expected a number"},
        {R"({"slackApps":[{"appId":"a","name":"n","teamId":"t","by":"b","created":1.5}]})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"slackConfigTokens":[{"accessToken":"a","refreshToken":"r","expiresAt":1,"teamId":"t"}]})",
         "missing field `by`"},
        {R"({"slackConfigTokens":[{"accessToken":"a","refreshToken":"r","expiresAt":1,"teamId":"t","by":"b","owner":{"user":"u"}}]})",
         "missing field `team`"},
        {R"({"connects":[{"id":"c","slack":{"team":{"id":null}},"bind":{"runtime":"claude"}}]})",
         "invalid type: null, expected a string"},
        {R"({"connects":[{"id":"c","createdBy":{"id":"x","name":null},"bind":{"runtime":"claude"}}]})",
         "invalid type: null, expected a string"},
        {R"({"maxNudges":1,"maxNudges":2})", "duplicate field `maxNudges`"},
        {R"({"http":{"port":1,"port":null}})", "duplicate field `port`"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} // note", "trailing characters at line 1 column 4"},
        {"{/* c */}", "key must be a string"},
        {R"({"profiles":[],})", "trailing comma"},
        {"{\"agentHome\":\"a\tb\"}", "control character"},
        {nested_kept(128), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto raw = parse_raw(c.text);
        ASSERT_FALSE(raw) << c.text;
        EXPECT_NE(raw.error().message().find(c.message), std::string::npos)
            << c.text << ": got " << raw.error().message() << ", want " << c.message;
        EXPECT_NE(raw.error().message().find(" at line "), std::string::npos) << c.text;
    }
    EXPECT_TRUE(parse_raw(nested_kept(127)));
}

using ConfigRead = testing::InTempDir;

TEST_F(ConfigRead, MissingFileIsTheEmptyRecord) {
    auto raw = read_raw(dir / "none.json");
    ASSERT_TRUE(raw);
    EXPECT_EQ(render(*raw), "{}\n");
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");
    EXPECT_TRUE(read_raw(dir / "dangling.json"));
    EXPECT_FALSE(fs::exists(dir / "none.json"));
}

TEST_F(ConfigRead, UnreadableFilesAreErrors) {
    put(dir / "bad.json", "{\"agentHome\":\"\xC3\x28\"}");
    auto bad = read_raw(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
    // File system errors are the system's own text, with nothing in front.
    fs::create_directory(dir / "dir.json");
    auto directory = read_raw(dir / "dir.json");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().full(), "Is a directory");
    // A file that never ends is refused once it outgrows any configuration.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    auto endless = read_raw(dir / "zero.json");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().full(), "the file is larger than 16 MiB");
    put(dir / "empty.json", "");
    EXPECT_FALSE(read_raw(dir / "empty.json"));
    put(dir / "ok.json", R"({"maxNudges":5})");
    auto ok = read_raw(dir / "ok.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->max_nudges, 5u);
}

// ---- checks

Result<Config> check(std::string_view text) {
    auto raw = parse_raw(text);
    if (!raw) return fail(std::move(raw.error()));
    return parse_config(*raw, "/data");
}

TEST(ConfigCheck, EmptyConfigurationDefaults) {
    auto c = check("{}");
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->connects.empty());
    EXPECT_EQ(c->agent_home, fs::path("/data/agent"));
    EXPECT_EQ(c->http_host, "127.0.0.1");
    EXPECT_EQ(c->http_port, 4750);
    EXPECT_FALSE(c->http_port_given);
    EXPECT_EQ(c->warm_ms, 1'800'000u);
    EXPECT_EQ(c->auto_archive_ms, 86'400'000u);
    EXPECT_EQ(c->max_nudges, 2u);
    EXPECT_EQ(c->max_warm_claude, 4u);
    EXPECT_FALSE(c->error_reports);
    EXPECT_FALSE(c->traces);
}

TEST(ConfigCheck, Settings) {
    auto c = check(R"({"http":{"host":"0.0.0.0"},"warmMinutes":0.5,"autoArchiveDays":-3,"agentHome":"/abs/agent",
                      "telemetry":{"traces":true}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->http_host, "0.0.0.0");
    EXPECT_EQ(c->http_port, 4750);
    EXPECT_FALSE(c->http_port_given);
    EXPECT_EQ(c->warm_ms, 30'000u);
    EXPECT_EQ(c->auto_archive_ms, 0u);
    EXPECT_EQ(c->agent_home, fs::path("/abs/agent"));
    EXPECT_TRUE(c->traces);
    EXPECT_FALSE(c->error_reports);

    auto given = check(R"({"http":{"port":4750},"warmMinutes":-1,"autoArchiveDays":1e300})");
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->http_port_given);
    EXPECT_EQ(given->warm_ms, 0u);
    EXPECT_EQ(given->auto_archive_ms, UINT64_MAX);
}

TEST(ConfigCheck, Refusals) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {R"({"profiles":[{"id":"-a","home":"h","runtime":"claude"}]})",
         R"(profile id "-a": use lowercase letters, digits and dashes)"},
        {R"({"profiles":[{"id":"aB","home":"h","runtime":"claude"}]})",
         R"(profile id "aB": use lowercase letters, digits and dashes)"},
        {R"({"profiles":[{"id":"a_b","home":"h","runtime":"claude"}]})",
         R"(profile id "a_b": use lowercase letters, digits and dashes)"},
        {R"({"profiles":[{"id":"a b","home":"h","runtime":"claude"}]})",
         R"(profile id "a b": use lowercase letters, digits and dashes)"},
        {"{\"profiles\":[{\"id\":\"\xC3\xA9\",\"home\":\"h\",\"runtime\":\"claude\"}]}",
         "profile id \"\xC3\xA9\": use lowercase letters, digits and dashes"},
        {R"({"profiles":[{"id":"","home":"h","runtime":"claude"}]})",
         R"(profile id "": use lowercase letters, digits and dashes)"},
        {R"({"profiles":[{"id":"a\"\n","home":"h","runtime":"claude"}]})",
         R"(profile id "a\"\n": use lowercase letters, digits and dashes)"},
        {R"({"profiles":[{"id":"p","home":"","runtime":"claude"}]})", "profile p: home is required"},
        {R"({"profiles":[{"id":"p","home":"h"}]})", "profile p: env needs a runtime (claude or codex)"},
        {R"({"profiles":[{"id":"p","home":"h","access":{"kind":"subscription"}}]})",
         "profile p: subscription needs a runtime (claude or codex)"},
        {R"({"profiles":[{"id":"p","home":"h","runtime":"codex","access":{"kind":"anthropic-api","key":"  "}}]})",
         "profile p: access anthropic-api needs a key"},
        {R"({"profiles":[{"id":"p","home":"h","access":{"kind":"opencode-go"}}]})",
         "profile p: access opencode-go needs a key"},
        {R"({"profiles":[{"id":"p","home":"h","runtime":"claude"},{"id":"p","home":"g","runtime":"codex"}]})",
         "duplicate profile id p"},
        {R"({"connects":[{"id":"C","bind":{"runtime":"claude"}}]})",
         R"(connect id "C": use lowercase letters, digits and dashes)"},
        {R"({"connects":[{"id":"c","kind":"Slack","bind":{"runtime":"claude"}}]})", "connect c: unknown kind Slack"},
        {R"({"connects":[{"id":"c","bind":{"runtime":"claude","effort":"HIGH"}}]})",
         "connect c: claude has no effort HIGH; use low, medium, high, xhigh, max"},
        {R"({"connects":[{"id":"c","bind":{"runtime":"claude"}},{"id":"c","bind":{"runtime":"codex"}}]})",
         "duplicate connect id c"},
        // The first failure wins: profiles are checked before connects.
        {R"({"connects":[{"id":"C","bind":{"runtime":"claude"}}],"profiles":[{"id":"p","home":""}]})",
         "profile p: home is required"},
    };
    for (const auto& c : cases) {
        auto parsed = check(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().full(), c.message) << c.text;
    }
}

TEST(ConfigCheck, Profiles) {
    auto c = check(R"({"profiles":[
        {"id":"a-","home":"~/x","name":"   ","runtime":"codex","access":{"kind":"anthropic-api","key":" k "},
         "models":[" m1 ","m1","","m2"],"env":{"ANTHROPIC_API_KEY":"own","X":"1"}},
        {"id":"o","home":"/abs","name":" O ","access":{"kind":"opencode-go","key":"g"},"model":"","machine":true,
         "backgroundOnMessage":false},
        {"id":"e","home":"h","runtime":"codex","model":"gpt-5"}],
        "connects":[{"id":"a-","bind":{"runtime":"codex","effort":"whatever"}}]})");
    ASSERT_TRUE(c) << c.error().full();
    const auto& a = c->profiles[0];
    EXPECT_EQ(a.name, "a-");
    EXPECT_EQ(a.home, fs::path("/data/~/x"));
    EXPECT_EQ(a.runtimes, std::vector<RuntimeKind>{RuntimeKind::claude});
    EXPECT_EQ(a.runtime, RuntimeKind::claude);
    EXPECT_EQ(a.key, "k");
    EXPECT_EQ(a.models, (std::vector<std::string>{"m1", "m2"}));
    // The profile's own variables win over the access kind's.
    EXPECT_EQ(a.env(RuntimeKind::claude), (profiles::Env{{"ANTHROPIC_API_KEY", "own"}, {"X", "1"}}));
    EXPECT_TRUE(a.env(RuntimeKind::codex).empty());
    EXPECT_TRUE(a.background_on_message);

    const auto& o = c->profiles[1];
    EXPECT_EQ(o.name, "O");
    EXPECT_EQ(o.home, fs::path("/abs"));
    EXPECT_EQ(o.runtimes, (std::vector<RuntimeKind>{RuntimeKind::claude, RuntimeKind::codex}));
    EXPECT_FALSE(o.model);
    // The model key is present, though empty: it is passed on as given.
    EXPECT_EQ(o.env(RuntimeKind::claude).at("ANTHROPIC_SMALL_FAST_MODEL"), "");
    EXPECT_EQ(o.env(RuntimeKind::codex).at("OPENCODE_GO_KEY"), "g");
    EXPECT_TRUE(o.machine);
    EXPECT_FALSE(o.background_on_message);

    const auto& e = c->profiles[2];
    EXPECT_EQ(e.access, AccessKind::env);
    EXPECT_EQ(e.model, "gpt-5");
    EXPECT_TRUE(e.env(RuntimeKind::codex).empty());
    EXPECT_EQ(e.envs.count("codex"), 1u);
}

TEST(ConfigCheck, Connects) {
    auto c = check(R"({"connects":[
        {"id":"m","requireMention":false,"slack":{"botName":"","team":{"id":""},"appId":""},
         "createdBy":{"id":""},"bind":{"runtime":"claude","effort":"","model":"","profile":"ghost"}},
        {"id":"s","mode":"single-session","requireMention":false,"slack":{"botName":"Bot","team":{"id":"T"}},
         "createdBy":{"id":"x@y"},"bind":{"runtime":"claude","effort":"max"}}],
        "profiles":[{"id":"m","home":"h","runtime":"claude"}],
        "slackConfigTokens":[{"accessToken":"a","refreshToken":"r","expiresAt":1,"teamId":"t","by":""},
                             {"accessToken":"a","refreshToken":"r","expiresAt":1,"teamId":"t","by":"b"}],
        "slackApps":[{"appId":"","name":"n","teamId":"t","by":"b","created":1},
                     {"appId":"A","name":"n","teamId":"t","by":"b","created":1}]})");
    ASSERT_TRUE(c) << c.error().full();
    const auto& m = c->connects[0];
    EXPECT_TRUE(m.require_mention);  // forced for multi-session
    EXPECT_EQ(m.name(), "m");
    EXPECT_FALSE(m.team);
    EXPECT_FALSE(m.app_id);
    EXPECT_FALSE(m.created_by);
    EXPECT_FALSE(m.bind.effort);
    EXPECT_FALSE(m.bind.model);
    EXPECT_EQ(m.bind.profile, "ghost");  // not checked against the profiles
    EXPECT_EQ(m.kind, "slack");
    EXPECT_TRUE(m.enabled);
    const auto& s = c->connects[1];
    EXPECT_FALSE(s.require_mention);
    EXPECT_EQ(s.name(), "Bot");
    ASSERT_TRUE(s.team);
    EXPECT_EQ(s.team->name, "");
    EXPECT_EQ(c->slack_config_tokens.size(), 1u);
    EXPECT_EQ(c->slack_apps.size(), 1u);
}

TEST(ConfigCheck, Lookups) {
    EXPECT_EQ(runtime_named("claude"), RuntimeKind::claude);
    EXPECT_EQ(runtime_named("codex"), RuntimeKind::codex);
    EXPECT_EQ(runtime_named("Codex"), std::nullopt);
    EXPECT_EQ(runtime_named(" claude"), std::nullopt);

    Profile p;
    EXPECT_FALSE(p.runs("gpt-5"));
    p.models = {"Claude-Opus-4-1", "gpt-5"};
    EXPECT_TRUE(p.runs("gpt-5"));
    EXPECT_TRUE(p.runs("anthropic/claude-opus-4-1-20250805"));
    EXPECT_FALSE(p.runs("gpt-5-codex"));
}

TEST(ConfigFile, OwnersSerialize) {
    ConfigTokenOwner o{.team = "T", .team_domain = std::nullopt, .team_icon = "i", .user = "u", .email = std::nullopt,
                       .image = std::nullopt};
    EXPECT_EQ(json::write(o.serialize()),
              R"({"team":"T","teamDomain":null,"teamIcon":"i","user":"u","email":null,"image":null})");
    EXPECT_EQ(json::write(Owner{"a@b", ""}.serialize()), R"({"id":"a@b","name":""})");
}

}  // namespace
}  // namespace orvane::config
