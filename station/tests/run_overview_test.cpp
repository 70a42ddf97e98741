// The overview of a running station, asked for through the test build's door with curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "cloud.hpp"
#include "eventually.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view kAppToken = "xapp-1-A0000000000-0000000000000-abcdefghijklmnop";
constexpr std::string_view kBotToken = "xoxb-1111-2222-abcdefghijklmnopqrst";
constexpr std::string_view kApiKey = "sk-ant-api03-0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kEnvToken = "tok-0123456789abcdefghij";

std::string config_json() {
    bj::object c;
    c["connects"] = bj::array{
        bj::object{{"id", "live"},
                   {"slack", {{"appToken", kAppToken}, {"botToken", kBotToken}}},
                   {"bind", {{"runtime", "claude"}}},
                   {"createdBy", {{"id", "a@x.test"}, {"name", "Ann"}}}},
        bj::object{{"id", "solo"}, {"mode", "single-session"}, {"bind", {{"runtime", "claude"}}}},
        bj::object{{"id", "off"},
                   {"enabled", false},
                   {"slack", {{"appToken", "xapp-off-0123456789abcdef"}, {"botToken", "xoxb-off"}}},
                   {"bind", {{"runtime", "codex"}}}},
        bj::object{{"id", "bare"}, {"bind", {{"runtime", "claude"}}}},
    };
    c["profiles"] = bj::array{
        bj::object{{"id", "sub"},
                   {"runtime", "claude"},
                   {"access", {{"kind", "subscription"}}},
                   {"home", "homes/sub"},
                   {"env", {{"MY_TOKEN", kEnvToken}, {"LANG", "C"}}}},
        bj::object{{"id", "cx"}, {"runtime", "codex"}, {"access", {{"kind", "subscription"}}}, {"home", "homes/cx"}},
        bj::object{{"id", "api"}, {"access", {{"kind", "anthropic-api"}, {"key", kApiKey}}}, {"home", "homes/api"}},
        bj::object{{"id", "mine"},
                   {"runtime", "claude"},
                   {"access", {{"kind", "subscription"}}},
                   {"machine", true},
                   {"home", "homes/mine"}},
    };
    c["slackConfigTokens"] = bj::array{
        bj::object{{"accessToken", "xoxe.xoxp-a-secret"}, {"refreshToken", "xoxe-1-a-secret"}, {"expiresAt", 0},
                   {"teamId", "T1"}, {"by", "a@x.test"},
                   {"owner", {{"team", "Acme"}, {"teamDomain", "acme"}, {"teamIcon", nullptr}, {"user", "UA"},
                              {"email", "a@x.test"}, {"image", nullptr}}}},
        bj::object{{"accessToken", "xoxe.xoxp-b-secret"}, {"refreshToken", "xoxe-1-b-secret"}, {"expiresAt", 0},
                   {"teamId", "T2"}, {"by", "b@x.test"}},
    };
    c["slackApps"] = bj::array{
        bj::object{{"appId", "A1"}, {"name", "Helper"}, {"teamId", "T1"}, {"by", "a@x.test"}, {"created", 5},
                   {"oauth", {{"state", "st1"}, {"clientId", "cid"}, {"clientSecret", "client-secret-value"},
                              {"redirectUri", "https://r"}, {"install", "https://install"},
                              {"botToken", "xoxb-installed-secret"}, {"installedTeam", "T1"}}}},
        bj::object{{"appId", "A2"}, {"name", "Other"}, {"teamId", "T2"}, {"by", "b@x.test"}, {"created", 6}},
    };
    c["http"] = {{"port", 0}};
    return bj::serialize(c);
}

std::string viewer_header(std::string_view email) {
    return R"(x-test-viewer: {"sub":"u-)" + std::string(email) + R"(","email":")" + std::string(email) +
           R"(","name":"","role":"member","workspace":"w1","device":"d1"})";
}

// The overview's body, or null when the door did not answer 200.
bj::value overview(unsigned short door, std::string_view email) {
    auto out = run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "20", "-H", viewer_header(email),
                                   "http://127.0.0.1:" + std::to_string(door) + "/admin/api/overview"}})
                   .out;
    boost::system::error_code ec;
    auto v = bj::parse(out, ec);
    if (ec || !v.is_object() || v.as_object().contains("error")) return nullptr;
    return v;
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(RunOverview, AnswersEveryMemberTheStationsStateWithSecretsMasked) {
    orvane::fakes::FakeSlack slack;
    slack.queue("auth.test", orvane::fakes::SlackAnswer::ok({{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UBOT"}}));
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    put(r.data() / "config.json", config_json());
    put(r.data() / "homes" / "sub" / ".claude.json", R"({"oauthAccount":{"emailAddress":"sub@x.test"}})");
    put(r.data() / "homes" / "mine" / ".claude.json", R"({"oauthAccount":{"emailAddress":"mine@x.test"}})");
    const std::string claims = R"({"https://api.openai.com/profile":{"email":"cx@x.test"}})";
    put(r.data() / "homes" / "cx" / "auth.json",
        R"({"tokens":{"id_token":"eyJhbGciOiJub25lIn0.)" + orvane::base64::encode_url(claims) + R"(.sig"}})");
    {
        // The single-session connect's session, bound through the store.
        auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_TRUE((*store)->insert_session(session_row("solo:s-0000abcd", "solo")));
        ASSERT_TRUE((*store)->set_binding("solo", std::string("solo:s-0000abcd")));
        ASSERT_TRUE((*store)->insert_session(session_row("live:C1:1", "live")));
        ASSERT_TRUE((*store)->set_archived("live:C1:1", true, "manual"));
    }
    join_workspace(r.data());
    auto launch = r.launch({"--port", "0"});
    launch.env["ORVANE_SLACK_API"] = slack.base();
    launch.env["TOVIK_SLACK_API"] = std::nullopt;
    auto running = start(launch);
    ASSERT_TRUE(r.wait_up(running.pid));
    unsigned short door = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(r.run_dir() / "test-door.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.empty()) return false;
        door = static_cast<unsigned short>(bj::parse(text).at("port").as_int64());
        return true;
    }));

    // Once the live connect is connected, the machine's logins were probed and every profile had
    // its start-up check, nothing moves.
    auto all_checked = [](const bj::value& o) {
        return std::ranges::all_of(o.at("profiles").as_array(), [](const bj::value& p) { return !p.at("check").is_null(); });
    };
    bj::value a;
    ASSERT_TRUE(eventually(
        [&] {
            a = overview(door, "a@x.test");
            return a.is_object() && a.at("connects").at(0).at("connection").at("state") == "connected" &&
                   a.at("machineLogins").as_array().size() == 2 && all_checked(a);
        },
        30s))
        << bj::serialize(a);
    auto b = overview(door, "b@x.test");
    ASSERT_TRUE(b.is_object());
    const std::string text = bj::serialize(a) + bj::serialize(b);
    for (std::string_view secret : {kAppToken, kBotToken, kApiKey, kEnvToken, std::string_view("client-secret-value"),
                                    std::string_view("xoxb-installed-secret"), std::string_view("xoxe")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    std::vector<std::string> keys;
    for (const auto& kv : a.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"viewer", "mesh", "connects", "profiles", "footprint", "processes",
                                              "counts", "slackUsers", "slackTeams", "disk", "logins", "machineLogins",
                                              "updates", "slackApps"}));
    EXPECT_EQ(bj::serialize(a.at("mesh")),
              R"({"state":"running","origin":"http://127.0.0.1:9","station":"s1","workspace":"Acme",)"
              R"("workspaceId":"w1","name":"laptop"})");
    EXPECT_TRUE(a.at("footprint").is_null());
    // The update list: the station and both agent tools, in that order.
    std::vector<std::string> items;
    for (const auto& item : a.at("updates").as_array()) items.emplace_back(item.at("id").as_string());
    EXPECT_EQ(items, (std::vector<std::string>{"station", "claude", "codex"}));
    EXPECT_EQ(bj::serialize(a.at("counts")), R"({"sessions":2,"running":0,"warm":0})");

    const auto& connects = a.at("connects").as_array();
    ASSERT_EQ(connects.size(), 4u);
    const auto& live = connects[0];
    EXPECT_EQ(bj::serialize(live.at("slack")), R"({"appToken":"xapp-…mnop","botToken":"xoxb-…qrst"})");
    const auto& connection = live.at("connection").as_object();
    EXPECT_EQ(connection.at("botUserId"), "UBOT");
    EXPECT_TRUE(connection.at("lastError").is_null());
    EXPECT_EQ(connection.at("workspace").at("teamId"), "T1");
    EXPECT_EQ(bj::serialize(live.at("createdBy")), R"({"id":"a@x.test","name":"Ann"})");
    EXPECT_EQ(live.at("sessions"), 1);
    EXPECT_TRUE(live.at("session").is_null());
    EXPECT_EQ(connects[1].at("session"), "solo:s-0000abcd");
    EXPECT_EQ(connects[1].at("connection").at("state"), "no_tokens");
    EXPECT_EQ(connects[2].at("enabled"), false);
    EXPECT_EQ(connects[2].at("connection").at("state"), "disabled");
    EXPECT_EQ(bj::serialize(connects[3].at("slack")), R"({"appToken":"","botToken":""})");

    const auto& profiles = a.at("profiles").as_array();
    ASSERT_EQ(profiles.size(), 4u);
    EXPECT_EQ(profiles[0].at("email"), "sub@x.test");
    EXPECT_EQ(profiles[0].at("homeExists"), true);
    EXPECT_EQ(bj::serialize(profiles[0].at("env")),
              R"([{"key":"LANG","secret":false,"value":"C"},{"key":"MY_TOKEN","secret":true,"value":"tok-0…ghij"}])");
    EXPECT_EQ(std::string(profiles[0].at("loginCommand").as_string()),
              "CLAUDE_CONFIG_DIR=" + (r.data() / "homes" / "sub").string() + " claude auth login");
    EXPECT_EQ(profiles[1].at("email"), "cx@x.test");
    EXPECT_EQ(std::string(profiles[1].at("loginCommand").as_string()), "CODEX_HOME=" + (r.data() / "homes" / "cx").string() + " codex login");
    EXPECT_TRUE(profiles[2].at("email").is_null());
    EXPECT_EQ(profiles[2].at("access").at("key"), "sk-an…wxyz");
    // The machine's own login: no e-mail read, though its home holds a login file.
    EXPECT_TRUE(profiles[3].at("email").is_null());

    EXPECT_EQ(a.at("slackTeams").at(0).at("name"), "Acme");
    EXPECT_EQ(b.at("slackTeams").at(0).at("name"), "T2");
    EXPECT_TRUE(b.at("slackTeams").at(0).at("owner").is_null());
    EXPECT_EQ(a.at("slackApps").at(0).at("installed"), true);
    EXPECT_EQ(a.at("slackApps").at(0).at("team"), "Acme");
    EXPECT_TRUE(b.at("slackApps").at(0).at("team").is_null());
    EXPECT_EQ(b.at("slackApps").at(0).at("installed"), false);
    EXPECT_TRUE(a.at("disk").at("totalBytes").is_number());

    // Free space moves with everything else on the machine; the rest is the same for both.
    for (auto key : {"viewer", "slackUsers", "slackTeams", "slackApps", "disk"}) {
        a.as_object().erase(key);
        b.as_object().erase(key);
    }
    EXPECT_EQ(bj::serialize(a), bj::serialize(b));

    // Removed from the workspace, then out of it.
    auto state = orvane::station::read_cloud_json(r.data());
    ASSERT_TRUE(state) << state.error().full();
    state->removed_at = 1'700'000'000'000;
    ASSERT_TRUE(orvane::station::write_cloud_json(r.data(), *state));
    bj::value removed;
    EXPECT_TRUE(eventually([&] {
        removed = overview(door, "a@x.test");
        return removed.is_object() && removed.at("mesh").at("state") == "removed";
    }))
        << bj::serialize(removed);
    if (removed.is_object()) {
        EXPECT_EQ(removed.at("mesh").at("removedAt"), 1'700'000'000'000);
    }
    fs::remove(r.data() / "mesh" / "cloud.json");
    bj::value off;
    EXPECT_TRUE(eventually([&] {
        off = overview(door, "a@x.test");
        return off.is_object() && off.at("mesh").at("state") == "off";
    }))
        << bj::serialize(off);
    if (off.is_object()) {
        EXPECT_EQ(bj::serialize(off.at("mesh")),
                  R"({"state":"off","origin":null,"station":null,"workspace":null,"workspaceId":null,"name":null})");
    }

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("admin request method=GET path=/overview status=200"), std::string::npos);
}

}  // namespace
