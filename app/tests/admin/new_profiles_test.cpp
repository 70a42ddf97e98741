// New profiles through the admin API's request entry: on an access key checked in a trial home
// before anything is saved, on the agent tool's own environment, and on this machine's own login
// read through scripted status commands.
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "admin/admin.hpp"
#include "admin/checks.hpp"
#include "asio_test.hpp"
#include "base/base64.hpp"
#include "config.hpp"
#include "machine_logins.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kNewProfilesConfig = R"({
  "profiles": [
    {"id": "p", "runtime": "claude", "access": {"kind": "subscription"}, "home": "homes/p"}
  ]
})";

class NewProfiles : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override {
        put(dir / "config.json", kNewProfilesConfig);
        settings = *settings::Settings::open(dir / "config.json", dir);
        store = *store::Store::open((dir / "tovik.db").string());
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "machine" / ".claude");
        fs::create_directories(dir / "codex");
        machine_logins::Env env{{"PATH", (dir / "bin").string()},
                                {"HOME", (dir / "machine").string()},
                                {"CODEX_HOME", (dir / "codex").string()}};
        machine = machine_logins::MachineLogins::create(io.get_executor(), pool, std::move(env));
        api = make_api(true);
    }
    void TearDown() override {
        run(api->shutdown());
        run(machine->shutdown(std::chrono::seconds(5)));
        pool.join();
    }
    std::shared_ptr<AdminApi> make_api(bool with_machine) {
        AdminWiring parts;
        parts.settings = settings;
        parts.store = store;
        parts.pool = &pool;
        if (with_machine) parts.machine_logins = machine;
        parts.check = [this](config::Profile p) { return checked(std::move(p)); };
        return AdminApi::create(io.get_executor(), std::move(parts));
    }

    // A key "bad" is refused; the environment cannot be tried; anything else passes.
    asio::awaitable<profile_check::ProfileCheck> checked(config::Profile p) {
        tried.push_back(p);
        if (p.key == "bad") co_return profile_check::ProfileCheck::make("failed", "密钥被拒绝（401）", std::nullopt);
        if (p.access == AccessKind::env) co_return profile_check::ProfileCheck::make("unknown", "没法验证", std::nullopt);
        co_return profile_check::ProfileCheck::make("ok", "可以用", std::vector<std::string>{"m1"});
    }

    // A status command of the machine's tools.
    void tool(std::string name, std::string_view body) {
        auto path = dir / "bin" / name;
        put(path, "#!/bin/sh\n" + std::string(body));
        ::chmod(path.c_str(), 0755);
    }

    struct Got {
        unsigned status = 0;
        bj::value body;
        std::string error() const { return std::string(body.at("error").as_string()); }
    };
    Got ask(std::string target, std::string body) {
        handoff::Request r;
        r.method_string("POST");
        r.target("/admin/api" + target);
        r.version(11);
        r.body() = std::move(body);
        r.prepare_payload();
        auto answer = run(api->handle(std::move(r), access::Viewer{.email = "a@x.test", .role = "member"}));
        bj::value parsed;
        if (!answer.head.body().empty()) parsed = bj::parse(answer.head.body());
        return Got{answer.status(), parsed};
    }
    std::string config_text() const {
        std::ifstream in(dir / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string saved_profile(std::string_view id) const {
        auto doc = bj::parse(config_text());
        for (const auto& p : doc.at("profiles").as_array())
            if (p.at("id").as_string() == id) return bj::serialize(p);
        return {};
    }
    std::vector<std::string> homes() const {
        std::vector<std::string> out;
        if (!fs::exists(dir / "homes")) return out;
        for (const auto& e : fs::directory_iterator(dir / "homes")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::optional<bj::value> stored_check(std::string_view id) {
        auto all = store->profile_status();
        EXPECT_TRUE(all);
        for (const auto& s : *all)
            if (s.profile == id) return s.check;
        return std::nullopt;
    }

    asio::thread_pool pool{2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<machine_logins::MachineLogins> machine;
    std::shared_ptr<AdminApi> api;
    std::vector<config::Profile> tried;
};

TEST_F(NewProfiles, RefusedKeyProfilesLeaveNothingBehind) {
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {R"({"access":{"kind":"env"}})", 400, "unknown access env"},
        {R"({"access":{"kind":"env"},"runtime":"gpt"})", 400, "unknown access env"},
        {R"({"access":{"kind":"subscription"}})", 400, "订阅账号用登录来添加"},
        {R"({"access":{"kind":5}})", 400, "unknown access 5"},
        {R"({"access":{"kind":"gold"}})", 400, R"(unknown access "gold")"},
        {R"({"access":"env"})", 400, "unknown access "},
        {"{}", 400, "unknown access "},
        {"[1", 400, "invalid JSON"},
        {std::string(1'000'001, ' '), 413, "request too large"},
        {R"({"access":{"kind":"anthropic-api","key":"  "}})", 400, "要填 key"},
        {R"({"access":{"kind":"opencode-go"}})", 400, "要填 key"},
        {R"({"access":{"kind":"anthropic-api","key":"bad"}})", 400, "验证没通过：密钥被拒绝（401）"},
    };
    const auto before = config_text();
    for (const auto& c : cases) {
        auto got = ask("/profiles", c.body);
        EXPECT_EQ(got.status, c.status) << c.body.substr(0, 60);
        EXPECT_EQ(got.error(), c.error) << c.body.substr(0, 60);
    }
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_EQ(homes(), std::vector<std::string>{});
    EXPECT_EQ(config_text(), before);
}

TEST_F(NewProfiles, AKeyIsCheckedInATrialHomeThenSavedWithItsCheck) {
    auto got = ask("/profiles", R"({"access":{"kind":"anthropic-api","key":" sk-good "},"runtime":"codex"})");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body.at("id"), "anthropic-api");
    EXPECT_TRUE(got.body.at("overview").as_object().contains("profiles"));
    ASSERT_EQ(tried.size(), 1u);
    // Claude only, whatever runtime was asked for.
    EXPECT_EQ(tried[0].runtimes, std::vector<RuntimeKind>{RuntimeKind::claude});
    EXPECT_EQ(tried[0].key, "sk-good");
    EXPECT_EQ(tried[0].home.parent_path(), dir / "homes");
    EXPECT_TRUE(tried[0].home.filename().string().starts_with("new-")) << tried[0].home;
    EXPECT_EQ(saved_profile("anthropic-api"),
              R"({"id":"anthropic-api","name":"Anthropic API","access":{"kind":"anthropic-api","key":"sk-good"},)"
              R"("home":"homes/anthropic-api","env":{}})");
    EXPECT_EQ(homes(), (std::vector<std::string>{"anthropic-api"}));
    ASSERT_TRUE(stored_check("anthropic-api"));
    EXPECT_EQ(stored_check("anthropic-api")->at("state"), "ok");
    EXPECT_EQ(api->workings().features.profile_checks->checks->at("anthropic-api").detail, "可以用");
}

TEST_F(NewProfiles, IdsOfTheSameKindCountOnPastTakenNamesAndFolders) {
    const std::string body = R"({"access":{"kind":"opencode-go","key":"og"}})";
    EXPECT_EQ(ask("/profiles", body).body.at("id"), "opencode-go");
    EXPECT_EQ(ask("/profiles", body).body.at("id"), "opencode-go-2");
    // The second profile goes; its home stays behind and keeps its name taken.
    handoff::Request r;
    r.method(boost::beast::http::verb::delete_);
    r.target("/admin/api/profiles/opencode-go-2");
    r.version(11);
    ASSERT_EQ(run(api->handle(std::move(r), access::Viewer{.email = "a@x.test"})).status(), 200u);
    EXPECT_EQ(ask("/profiles", body).body.at("id"), "opencode-go-3");
    EXPECT_EQ(homes(), (std::vector<std::string>{"opencode-go", "opencode-go-2", "opencode-go-3"}));
    EXPECT_EQ(saved_profile("opencode-go-3"),
              R"({"id":"opencode-go-3","name":"OpenCode Go","access":{"kind":"opencode-go","key":"og"},)"
              R"("home":"homes/opencode-go-3","env":{}})");
}

TEST_F(NewProfiles, AnEnvironmentProfileIsSavedWhateverItsCheckSays) {
    auto got = ask("/profiles", R"({"access":{"kind":{"env":null}},"runtime":"claude"})");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body.at("id"), "claude-env");
    EXPECT_EQ(saved_profile("claude-env"),
              R"({"id":"claude-env","name":"环境变量（Claude Code）","runtime":"claude","access":{"kind":"env"},)"
              R"("home":"homes/claude-env","env":{}})");
    ASSERT_TRUE(stored_check("claude-env"));
    EXPECT_EQ(stored_check("claude-env")->at("state"), "unknown");
    EXPECT_EQ(stored_check("claude-env")->at("detail"), "没法验证");
    EXPECT_EQ(ask("/profiles", R"({"access":{"kind":"env"},"runtime":"codex"})").body.at("id"), "codex-env");
}

// A web token whose claims are `claims`.
std::string id_token_of(std::string_view claims) { return "eyJhbGciOiJub25lIn0." + base64::encode_url(claims) + ".sig"; }

TEST_F(NewProfiles, MachineProfilesOnTheMachinesOwnLogins) {
    tool("codex", "echo 'Not logged in' >&2\nexit 1\n");
    tool("claude", R"(echo '{"loggedIn":true,"subscriptionType":"max"}')"
                   "\n");
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } refused[] = {
        {R"({"runtime":"gpt"})", 400, "unknown runtime gpt"},
        {"{}", 400, "unknown runtime "},
        {R"({"runtime":"codex"})", 400, "这台机器上的 Codex 没有登录"},
        // Logged in, but nowhere the station can read it.
        {R"({"runtime":"claude"})", 400, "这台机器的登录在 station 读不到的钥匙串里，不能直接用，要单独登录一次"},
    };
    for (const auto& c : refused) {
        auto got = ask("/profiles/machine", c.body);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
    EXPECT_EQ(homes(), std::vector<std::string>{});

    put(dir / "machine" / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1}})");
    tool("codex", "echo 'Logged in using ChatGPT' >&2\n");
    put(dir / "codex" / "auth.json",
        R"({"tokens":{"id_token":")" + id_token_of(R"({"email":"ann@x.test"})") + R"("}})");

    auto claude = ask("/profiles/machine", R"({"runtime":"claude"})");
    ASSERT_EQ(claude.status, 200u) << claude.body;
    EXPECT_EQ(claude.body.at("id"), "machine-claude");
    EXPECT_EQ(saved_profile("machine-claude"),
              R"({"id":"machine-claude","name":"本机 Claude Code","runtime":"claude","access":{"kind":"subscription"},)"
              R"("home":"homes/machine-claude","env":{},"machine":true})");
    auto codex = ask("/profiles/machine", R"({"runtime":{"codex":null}})");
    ASSERT_EQ(codex.status, 200u) << codex.body;
    EXPECT_EQ(codex.body.at("id"), "machine-codex");
    EXPECT_EQ(settings->config()->profiles.back().name, "ann@x.test（本机）");
    EXPECT_TRUE(settings->config()->profiles.back().machine);
    const auto link = dir / "homes" / "machine-codex" / "auth.json";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), dir / "codex" / "auth.json");

    auto again = ask("/profiles/machine", R"({"runtime":"codex"})");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.error(), "已经在用这台机器的登录了");
    // Each new machine profile is checked after it is saved.
    ASSERT_TRUE(until([&] { return tried.size() == 2; }));
    EXPECT_EQ(tried[0].id, "machine-claude");
    EXPECT_EQ(tried[1].id, "machine-codex");

}

TEST_F(NewProfiles, AStationWithoutTheMachinesLoginsCannotReadThem) {
    run(api->shutdown());
    api = make_api(false);
    auto got = ask("/profiles/machine", R"({"runtime":"claude"})");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.error(), "这台机器的登录读不到");
}

}  // namespace
}  // namespace orvane::admin
