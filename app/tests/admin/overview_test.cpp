// The overview: its parts one by one, and the whole object built over a real store and settings.
#include "admin/overview.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "admin/admin.hpp"
#include "admin/login_email.hpp"
#include "admin/sign_in.hpp"
#include "asio_test.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "session_row.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin::overview {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// An identity token whose claims are `claims` (header and signature are not read).
std::string id_token(std::string_view claims) { return "eyJhbGciOiJub25lIn0." + base64::encode_url(claims) + ".sig"; }

TEST(OverviewParts, GroupSizesFromPsOutput) {
    const std::string ps = "  10  1535\n"   // 1535 KiB: 1 MiB
                           "  20  1000\n"   // two processes of group 20: 1536 KiB, 2 MiB
                           "20 536\r\n"     // CRLF read
                           "30\n"           // one field: skipped
                           "\n"
                           "x 5\n"          // not a number: skipped
                           "+40 -1\n"       // signs allowed
                           "99 100000\n"    // a group not asked for
                           "50 9223372036854775807\n50 9223372036854775807\n";  // saturates
    auto sums = group_sizes(ps, {10, 20, 30, 40, 50, 60});
    EXPECT_EQ(sums, (std::map<std::int64_t, std::int64_t>{
                        {10, 1535}, {20, 1536}, {40, -1}, {50, std::numeric_limits<std::int64_t>::max()}}));
    EXPECT_EQ(whole_mib(1535), 1);
    EXPECT_EQ(whole_mib(1536), 2);
    EXPECT_EQ(whole_mib(0), 0);
    EXPECT_EQ(whole_mib(-1536), -2);
}

TEST(OverviewParts, MeshStatus) {
    EXPECT_EQ(bj::serialize(mesh_json(membership::MeshStatus{})),
              R"({"state":"off","origin":null,"station":null,"workspace":null,"workspaceId":null,"name":null})");
    membership::MeshStatus removed{.state = "removed", .origin = "https://o", .station = "s1", .workspace = "Acme",
                       .workspaceId = "w1", .name = "laptop", .removedAt = 1700};
    EXPECT_EQ(bj::serialize(mesh_json(removed)),
              R"({"state":"removed","origin":"https://o","station":"s1","workspace":"Acme","workspaceId":"w1",)"
              R"("name":"laptop","removedAt":1700})");
}

TEST(OverviewParts, SecretNamesAndLoginCommands) {
    for (auto [name, secret] : std::initializer_list<std::pair<std::string_view, bool>>{
             {"my_api_key", true}, {"MONKEY", true}, {"DB_PASSWORD", true}, {"HOME", false},
             {"OAUTH_SCOPE", true}, {"github_token", true}, {"PATH", false}, {"client_secreT", true}})
        EXPECT_EQ(secret_name(name), secret) << name;

    struct Case {
        RuntimeKind runtime;
        std::string home;
        std::string command;
    } cases[] = {
        {RuntimeKind::claude, "/d/homes/p", "CLAUDE_CONFIG_DIR=/d/homes/p claude auth login"},
        {RuntimeKind::codex, "/d/homes/c_1@x%+=:,.-", "CODEX_HOME=/d/homes/c_1@x%+=:,.- codex login"},
        {RuntimeKind::claude, "/d/homes/a b", "CLAUDE_CONFIG_DIR='/d/homes/a b' claude auth login"},
        {RuntimeKind::claude, "/d/homes/x$(id);", "CLAUDE_CONFIG_DIR='/d/homes/x$(id);' claude auth login"},
        {RuntimeKind::codex, "/d/it's", R"(CODEX_HOME='/d/it'\''s' codex login)"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_command(c.runtime, c.home), c.command) << c.home;
}

config::Connect bound(std::string id, RuntimeKind runtime, std::optional<std::string> model) {
    config::Connect c;
    c.id = std::move(id);
    c.bind.runtime = runtime;
    c.bind.model = std::move(model);
    return c;
}

TEST(OverviewParts, UsedByFollowsRuntimesAndModels) {
    std::vector<config::Connect> connects{
        bound("free", RuntimeKind::claude, std::nullopt),
        bound("dated", RuntimeKind::claude, "claude-sonnet-4-5-20250929"),
        bound("other", RuntimeKind::claude, "claude-opus-4-1"),
        bound("codex", RuntimeKind::codex, std::nullopt),
    };
    connects[0].enabled = false;
    connects[0].bind.profile = "someone-else";
    // A second connect of each binding, between the others: lists keep the configuration's order.
    connects.push_back(bound("dated2", RuntimeKind::claude, "claude-sonnet-4-5-20250929"));
    connects.insert(connects.begin() + 1, bound("codex2", RuntimeKind::codex, std::nullopt));
    UsedBy used_by(connects);
    config::Profile p;
    p.runtimes = {RuntimeKind::claude};
    EXPECT_EQ(used_by.of(p), R"(["free"])");
    p.models = {"claude-sonnet-4-5"};
    EXPECT_EQ(used_by.of(p), R"(["free","dated","dated2"])");
    p.runtimes = {RuntimeKind::claude, RuntimeKind::codex};
    EXPECT_EQ(used_by.of(p), R"(["free","codex2","dated","codex","dated2"])");
    // The lists already written are not changed by a later profile's.
    config::Profile q;
    q.runtimes = {RuntimeKind::codex};
    EXPECT_EQ(used_by.of(q), R"(["codex2","codex"])");
    EXPECT_EQ(used_by.of(p), R"(["free","codex2","dated","codex","dated2"])");
    p.runtimes = {RuntimeKind::claude};
    p.models = {"claude-opus-4-1"};
    EXPECT_EQ(used_by.of(p), R"(["free","other"])");
    EXPECT_EQ(UsedBy({}).of(p), "[]");
}

TEST(OverviewParts, ConnectEntryMasksTokensAndShowsOnlyASingleSessionBinding) {
    config::Connect c = bound("c1", RuntimeKind::codex, "gpt-5");
    c.app_token = std::string(36, 'a') + "wxyz";  // 40 characters
    c.bot_token = "xoxb-1234567";               // 12 characters
    c.kind = "slack";
    c.team = config::ConnectTeam{.id = "T1", .name = "Acme"};
    c.created_by = config::Owner{.id = "a@x.test", .name = "Ann"};
    std::string multi;
    write_connect_entry(multi, c, {.sessions = 3, .session = "c1:s-1", .connection = R"({"state":"starting"})"});
    EXPECT_EQ(multi,
              R"({"id":"c1","name":"c1","team":"Acme","botImage":null,"enabled":true,"kind":"slack",)"
              R"("mode":"multi-session","requireMention":true,)"
              R"("bind":{"runtime":"codex","model":"gpt-5","effort":null,"profile":null},)"
              R"("slack":{"appToken":"aaaaa…wxyz","botToken":"••••"},"connection":{"state":"starting"},)"
              R"("createdBy":{"id":"a@x.test","name":"Ann"},"sessions":3,"session":null})");

    c.mode = ConnectMode::single_session;
    c.app_token.clear();
    c.bot_token.clear();
    c.team.reset();
    c.created_by.reset();
    std::string written;
    write_connect_entry(written, c, {.sessions = 0, .session = "c1:s-1"});
    const auto single = bj::parse(written).as_object();
    EXPECT_EQ(single.at("session"), "c1:s-1");
    EXPECT_TRUE(single.at("connection").is_null());
    EXPECT_EQ(bj::serialize(single.at("slack")), R"({"appToken":"","botToken":""})");
    EXPECT_TRUE(single.at("team").is_null());
    EXPECT_TRUE(single.at("createdBy").is_null());
}

class ProfileFiles : public testing::InTempDir {};

TEST_F(ProfileFiles, ProfileEntryReadsOnlyASubscriptionsLogin) {
    config::Profile p;
    p.id = "p1";
    p.name = "Mine";
    p.access = AccessKind::subscription;
    p.runtimes = {RuntimeKind::claude};
    p.home = dir / "homes" / "p1";
    p.own_env = {{"my_api_key", "sk-1234567890abcdefghijkl"}, {"MONKEY", "banana"}, {"DB_PASSWORD", ""},
                 {"HOME", "/h"}, {"OAUTH_SCOPE", "all"}};
    ProfileFacts facts;
    read_profile_files(p, facts);
    EXPECT_FALSE(facts.home_exists);
    EXPECT_FALSE(facts.email);

    fs::create_directories(p.home);
    put(p.home / ".claude.json", R"({"oauthAccount":{"emailAddress":"ann@x.test"}})");
    facts = {};
    read_profile_files(p, facts);
    EXPECT_TRUE(facts.home_exists);
    EXPECT_EQ(facts.email, "ann@x.test");

    std::string written;
    write_profile_entry(written, p, R"(["c1"])", facts);
    const auto entry = bj::parse(written).as_object();
    EXPECT_EQ(bj::serialize(entry.at("usedBy")), R"(["c1"])");
    EXPECT_EQ(bj::serialize(entry.at("env")),
              R"([{"key":"DB_PASSWORD","secret":true,"value":""},{"key":"HOME","secret":false,"value":"/h"},)"
              R"({"key":"MONKEY","secret":true,"value":"••••"},{"key":"OAUTH_SCOPE","secret":true,"value":"••••"},)"
              R"({"key":"my_api_key","secret":true,"value":"sk-12…ijkl"}])");
    EXPECT_TRUE(entry.at("check").is_null());
    EXPECT_TRUE(entry.at("login").is_null());
    EXPECT_TRUE(entry.at("quota").is_null());
    std::vector<std::string> keys;
    for (const auto& kv : entry) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "runtime", "runtimes", "email", "access", "home",
                                              "homeExists", "model", "models", "env", "usedBy", "loginCommand",
                                              "machine", "backgroundOnMessage", "check", "login", "quota"}));

    // The same home under a key or the machine's login: no e-mail, the file is not read.
    for (auto [access, machine] : {std::pair{AccessKind::anthropic_api, false}, std::pair{AccessKind::subscription, true}}) {
        p.access = access;
        p.machine = machine;
        facts = {};
        read_profile_files(p, facts);
        EXPECT_FALSE(facts.email);
    }

    // A link to a directory exists.
    fs::create_symlink(p.home, dir / "link");
    p.home = dir / "link";
    facts = {};
    read_profile_files(p, facts);
    EXPECT_TRUE(facts.home_exists);
}

TEST_F(ProfileFiles, LoginEmailOfEachRuntime) {
    using admin::login_email;
    put(dir / "claude.json", R"({"oauthAccount":{"emailAddress":"c@x.test"}})");
    EXPECT_EQ(login_email(RuntimeKind::claude, dir), "c@x.test");
    put(dir / ".claude.json", R"({"oauthAccount":{"emailAddress":7}})");
    EXPECT_EQ(login_email(RuntimeKind::claude, dir), "c@x.test");
    put(dir / ".claude.json", "not json");
    EXPECT_EQ(login_email(RuntimeKind::claude, dir), "c@x.test");

    EXPECT_EQ(login_email(RuntimeKind::codex, dir), std::nullopt);
    struct Case {
        std::string token;
        std::optional<std::string> email;
    } cases[] = {
        {id_token(R"({"email":"top@x.test"})"), "top@x.test"},
        {id_token(R"({"https://api.openai.com/profile":{"email":"prof@x.test"}})"), "prof@x.test"},
        // Not text at the top: the profile claim's.
        {id_token(R"({"email":null,"https://api.openai.com/profile":{"email":"prof@x.test"}})"), "prof@x.test"},
        {"eyJhbGciOiJub25lIn0." + base64::encode_url(R"({"email":"two@x.test"})"), std::nullopt},
        // Padding at the end of the claims is dropped before they are decoded.
        {"eyJhbGciOiJub25lIn0." + base64::encode_url(R"({"email":"pad@x.test"})") + "==.sig", "pad@x.test"},
        {id_token(R"({"email":"a@x.test"})") + ".more", std::nullopt},
        {"a.!!!.c", std::nullopt},
    };
    for (const auto& c : cases) {
        put(dir / "auth.json", R"({"tokens":{"id_token":")" + c.token + R"("}})");
        EXPECT_EQ(login_email(RuntimeKind::codex, dir), c.email) << c.token;
    }
}

TEST(OverviewParts, SlackTeamsAndAppsOfTheViewer) {
    config::Config c;
    c.slack_config_tokens = {
        {.access_token = "xoxe.at", .refresh_token = "xoxe-rt", .team_id = "T1", .by = "a@x.test",
         .owner = config::ConfigTokenOwner{.team = "", .user = "U1"}},
        {.access_token = "xoxe.at2", .refresh_token = "xoxe-rt2", .team_id = "T2", .by = "b@x.test",
         .owner = config::ConfigTokenOwner{.team = "Beta", .user = "U2"}},
        {.access_token = "xoxe.at3", .refresh_token = "xoxe-rt3", .team_id = "T3", .by = "a@x.test"},
    };
    c.slack_apps = {
        {.app_id = "A1", .name = "One", .team_id = "T2", .by = "a@x.test", .created = 5,
         .oauth = config::SlackAppOauth{.state = "st", .client_id = "cid", .client_secret = "very-secret-client",
                                         .install = "https://install", .bot_token = "xoxb-very-secret-bot",
                                         .installed_team = "T2"}},
        {.app_id = "A2", .name = "Two", .team_id = "T9", .by = "a@x.test", .created = 6},
        {.app_id = "A3", .name = "Theirs", .team_id = "T2", .by = "b@x.test"},
    };
    auto teams = bj::serialize(slack_teams(c, "a@x.test"));
    EXPECT_EQ(teams,
              R"([{"teamId":"T1","name":"T1","owner":{"team":"","teamDomain":null,"teamIcon":null,"user":"U1",)"
              R"("email":null,"image":null}},{"teamId":"T3","name":"T3","owner":null}])");
    auto apps = slack_apps(c, "a@x.test");
    ASSERT_EQ(apps.size(), 2u);
    const auto& one = apps[0].as_object();
    EXPECT_EQ(one.at("team"), "Beta");
    EXPECT_EQ(one.at("install"), "https://install");
    EXPECT_EQ(one.at("state"), "st");
    EXPECT_EQ(one.at("installed"), true);
    EXPECT_EQ(one.at("installedTeam"), "T2");
    EXPECT_TRUE(one.at("links").is_object());
    EXPECT_EQ(bj::serialize(apps[1].at("team")), "null");
    for (auto key : {"install", "state", "installedTeam"}) EXPECT_TRUE(apps[1].at(key).is_null()) << key;
    EXPECT_EQ(apps[1].at("installed"), false);
    const auto text = bj::serialize(apps);
    EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
    EXPECT_TRUE(slack_apps(c, "c@x.test").empty());
    EXPECT_TRUE(slack_teams(c, "c@x.test").empty());
}

// A membership source with a fixed status.
struct FixedMesh : membership::Mesh {
    membership::MeshStatus now;
    membership::MeshStatus status() const override { return now; }
    watch::Receiver<std::uint64_t> changes() const override { return sender.subscribe(); }
    watch::Sender<std::uint64_t> sender{std::make_shared<const std::uint64_t>(0)};
};

constexpr std::string_view kConfig = R"({
  "connects": [
    {"id": "multi", "slack": {"appToken": "xapp-1-A0000000000-0000000000000-abcdefgh", "botToken": "xoxb-1"},
     "bind": {"runtime": "claude"}},
    {"id": "single", "mode": "single-session", "bind": {"runtime": "claude"}}
  ],
  "profiles": [
    {"id": "p1", "runtime": "claude", "home": "homes/p1", "env": {"API_KEY": "sk-1234567890abcdefghijkl"}}
  ],
  "slackConfigTokens": [
    {"accessToken": "xoxe.a-1", "refreshToken": "xoxe-1-r", "expiresAt": 0, "teamId": "T1", "by": "a@x.test"}
  ],
  "slackApps": [
    {"appId": "A1", "name": "Bot", "teamId": "T1", "by": "b@x.test", "created": 3}
  ]
})";

class Whole : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override {
        put(dir / "config.json", kConfig);
        auto settings = settings::Settings::open(dir / "config.json", dir);
        ASSERT_TRUE(settings) << settings.error().full();
        auto store = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        parts.settings = *settings;
        parts.store = *store;
        parts.mesh = mesh;
        parts.pool = &pool;
    }
    void TearDown() override { pool.join(); }

    bj::object overview(const access::Viewer& viewer) {
        if (!api) api = AdminApi::create(io.get_executor(), parts);
        return run(overview::build(api->workings().shown(), viewer));
    }

    boost::asio::thread_pool pool{1};
    std::shared_ptr<FixedMesh> mesh = std::make_shared<FixedMesh>();
    AdminWiring parts;
    std::shared_ptr<AdminApi> api;
};

std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
}

TEST_F(Whole, TheSameMomentForTwoMembersDiffersOnlyInWhatIsTheirs) {
    auto& store = *parts.store;
    auto archived = testing::session_row("multi:C1:1", "multi");
    ASSERT_TRUE(store.insert_session(archived));
    ASSERT_TRUE(store.set_archived("multi:C1:1", true, "manual"));
    ASSERT_TRUE(store.insert_session(testing::session_row("multi:C1:2", "multi")));
    ASSERT_TRUE(store.insert_session(testing::session_row("single:s-1", "single")));
    ASSERT_TRUE(store.set_binding("single", std::string("single:s-1")));
    ASSERT_TRUE(store.set_binding("multi", std::string("multi:C1:2")));
    ASSERT_TRUE(store.set_slack_identity("a@x.test", "U7", true));
    // Only job groups: no process entries and no `ps`.
    ASSERT_TRUE(store.record_process(4242, 1, "job", "build"));

    auto a = overview({.sub = "u1", .email = "a@x.test", .name = "Ann", .role = "member"});
    auto b = overview({.sub = "u2", .email = "b@x.test", .name = "Bob", .role = "owner"});
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"viewer", "mesh", "connects", "profiles", "footprint", "processes",
                                                   "counts", "slackUsers", "slackTeams", "disk", "logins",
                                                   "machineLogins", "updates", "slackApps"}));
    EXPECT_TRUE(a.at("footprint").is_null());
    EXPECT_EQ(bj::serialize(a.at("processes")), "[]");
    EXPECT_EQ(bj::serialize(a.at("counts")), R"({"sessions":3,"running":0,"warm":0})");
    EXPECT_EQ(bj::serialize(a.at("updates")), "[]");
    EXPECT_EQ(bj::serialize(a.at("machineLogins")), "[]");
    EXPECT_EQ(bj::serialize(a.at("mesh")),
              R"({"state":"off","origin":null,"station":null,"workspace":null,"workspaceId":null,"name":null})");
    EXPECT_GT(a.at("disk").at("totalBytes").to_number<std::uint64_t>(), 0u);

    const auto& connects = a.at("connects").as_array();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].at("sessions"), 2);
    EXPECT_TRUE(connects[0].at("session").is_null());
    EXPECT_EQ(connects[0].at("slack").at("appToken"), "xapp-…efgh");
    EXPECT_EQ(connects[1].at("session"), "single:s-1");
    const auto& profile = a.at("profiles").at(0);
    EXPECT_EQ(profile.at("env").at(0).at("value"), "sk-12…ijkl");
    EXPECT_EQ(bj::serialize(profile.at("usedBy")), R"(["multi","single"])");

    EXPECT_EQ(bj::serialize(a.at("slackUsers")), R"(["U7"])");
    EXPECT_EQ(a.at("slackTeams").as_array().size(), 1u);
    EXPECT_TRUE(a.at("slackApps").as_array().empty());
    EXPECT_EQ(bj::serialize(b.at("slackUsers")), "[]");
    EXPECT_TRUE(b.at("slackTeams").as_array().empty());
    EXPECT_EQ(b.at("slackApps").as_array().size(), 1u);
    EXPECT_EQ(b.at("viewer").at("email"), "b@x.test");
    // Free space moves with everything else on the machine; the rest is the same for both.
    for (auto key : {"viewer", "slackUsers", "slackTeams", "slackApps", "disk"}) {
        a.erase(key);
        b.erase(key);
    }
    EXPECT_EQ(bj::serialize(a), bj::serialize(b));
    // No secret in the clear.
    const auto text = bj::serialize(overview({.email = "a@x.test"}));
    for (auto secret : {"xoxb-1\"", "abcdefgh", "sk-1234567890", "xoxe"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Whole, TheTextOfEachViewerIsTheirObjectWritten) {
    ASSERT_TRUE(parts.store->insert_session(testing::session_row("single:s-1", "single")));
    ASSERT_TRUE(parts.store->set_binding("single", std::string("single:s-1")));
    ASSERT_TRUE(parts.store->set_slack_identity("a@x.test", "U\"7", true));
    overview({.email = "a@x.test"});  // builds the API
    api->workings().features.sign_ins->new_logins["l1"] =
        NewLogin{.home = dir / "homes" / "l1", .runtime = RuntimeKind::codex, .created = "p2"};
    // One moment, written once and spliced for each viewer, and read and written for one viewer
    // alone (a moment later: only the free disk space may have moved), against each viewer's object.
    const auto moment = run(orvane::admin::overview::common(api->workings().shown()));
    const auto text = write_common(Common(moment));
    for (const access::Viewer& viewer : {access::Viewer{.sub = "u1", .email = "a@x.test", .name = "Ann"},
                                         access::Viewer{.sub = "u2", .email = "b@x.test", .role = "owner"}}) {
        const auto written = json::write(for_viewer(api->workings().wiring, moment, viewer));
        EXPECT_EQ(text_for_viewer(api->workings().wiring, text, viewer), written) << viewer.email;
        auto alone = bj::parse(run(overview::text(api->workings().shown(), viewer))).as_object();
        auto object = bj::parse(written).as_object();
        alone.erase("disk");
        object.erase("disk");
        EXPECT_EQ(json::write(alone), json::write(object)) << viewer.email;
    }
}

TEST_F(Whole, RemovedStationsSignInsAndProcessGroups) {
    mesh->now = membership::MeshStatus{.state = "removed", .workspaceId = "w1", .removedAt = 99};
    ASSERT_TRUE(parts.store->record_process(::getpgrp(), 1, "claude", "warm runtime"));
    ASSERT_TRUE(parts.store->record_process(2'000'000'000, 1, "codex", "gone"));
    overview({.email = "a@x.test"});  // builds the API
    api->workings().features.sign_ins->new_logins["l1"] =
        NewLogin{.home = dir / "homes" / "l1", .runtime = RuntimeKind::codex, .created = "p2", .error = std::nullopt};
    auto o = overview({.email = "a@x.test"});
    EXPECT_EQ(o.at("mesh").at("state"), "removed");
    EXPECT_EQ(o.at("mesh").at("removedAt"), 99);
    EXPECT_EQ(bj::serialize(o.at("logins")), R"([{"id":"l1","runtime":"codex","job":null,"created":"p2","error":null}])");
    const auto& processes = o.at("processes").as_array();
    ASSERT_EQ(processes.size(), 2u);
    // This test's own process group is listed by `ps` with a whole number of MiB; the other is not.
    EXPECT_TRUE(processes[0].at("rssMb").is_int64() || processes[0].at("rssMb").is_uint64())
        << bj::serialize(processes[0]);
    EXPECT_TRUE(processes[1].at("rssMb").is_null());
    EXPECT_EQ(keys_of(processes[0].as_object()),
              (std::vector<std::string>{"pgid", "startedAt", "runtime", "label", "rssMb"}));
}

}  // namespace
}  // namespace orvane::admin::overview
