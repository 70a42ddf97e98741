// Logins with the real Claude Code and Codex tools (tests/e2e/node_modules): a Claude sign-in up
// to the authorisation code, and the machine's own logins read through the tools' status
// commands. Everything the tools would fetch is out of reach; no code is ever sent.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/clock.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_http.hpp"
#include "login.hpp"
#include "machine_logins.hpp"
#include "quota.hpp"
#include "runtime/codex.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class RealLogins : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(station_home);
        fs::create_directories(work.path() / "tmp");
    }
    std::vector<machine_logins::MachineLogin> probe(machine_logins::Env env) {
        auto logins = machine_logins::MachineLogins::create(loop.io.get_executor(), pool, std::move(env));
        loop.run(logins->probe_machine_logins());
        return logins->get();
    }

    orvane::testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    fs::path station_home = work.path() / "station-home";
    orvane::testing::Loop loop;
    boost::asio::thread_pool pool{2};
};

TEST_F(RealLogins, ClaudeSignInReachesTheCodePromptAndCancels) {
    login::Options options;
    options.keychain.temp_dir = work.path() / "tmp";
    auto manager = login::LoginManager::create(loop.io.get_executor(), pool, work.path() / "data",
                                               login::LoginCommands{.claude = e2e::claude_program()}, options);
    config::Profile profile;
    profile.id = "p-real";
    profile.runtime = RuntimeKind::claude;
    profile.home = work.path() / "homes" / "p-real";
    auto job = loop.run(manager->start(profile));
    ASSERT_TRUE(job) << job.error().full();
    ASSERT_EQ(job->state, login::LoginState::starting);
    ASSERT_TRUE(loop.until(
        [&] {
            auto now = manager->get("p-real");
            return now && now->state != login::LoginState::starting;
        },
        std::chrono::seconds(60)));
    auto waiting = *manager->get("p-real");
    ASSERT_EQ(waiting.state, login::LoginState::needs_code) << waiting.error.value_or("");
    ASSERT_TRUE(waiting.url);
    EXPECT_TRUE(waiting.url->starts_with("https://"));
    EXPECT_NE(waiting.url->find("/oauth/authorize?"), std::string::npos);

    manager->cancel("p-real");
    auto ended = *manager->get("p-real");
    EXPECT_EQ(ended.state, login::LoginState::cancelled);
    EXPECT_EQ(ended.url, waiting.url);
    loop.run(manager->shutdown(std::chrono::seconds(20)));
}

TEST_F(RealLogins, TheMachinesOwnLoginsThroughTheRealTools) {
    const machine_logins::Env bare{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", station_home.string()}};
    // Neither tool on the PATH.
    auto none = probe(bare);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].text, "没有装 Claude Code");
    EXPECT_EQ(none[1].text, "没有装 Codex");

    fs::create_symlink(e2e::claude_program(), bin / "claude");
    fs::create_symlink(e2e::codex_program(), bin / "codex");
    fs::create_directories(station_home / ".claude");
    std::ofstream(station_home / ".claude" / ".credentials.json")
        << R"({"claudeAiOauth":{"accessToken":"at-m","refreshToken":"rt-m","expiresAt":1,"scopes":["user:inference"],"subscriptionType":"max"}})";
    const fs::path codex_home = work.path() / "codex-home";
    fs::create_directories(codex_home);
    boost::json::object claims{{"email", "ann@example.test"},
                               {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
    std::ofstream(codex_home / "auth.json") << boost::json::serialize(boost::json::object{
        {"OPENAI_API_KEY", nullptr},
        {"tokens", {{"id_token", e2e::jwt(claims)}, {"access_token", e2e::jwt({})}, {"refresh_token", "rt"}}}});
    auto env = bare;
    env["CODEX_HOME"] = codex_home.string();
    env["DISABLE_TELEMETRY"] = "1";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    env["HTTP_PROXY"] = "http://127.0.0.1:9";
    env["NO_PROXY"] = "127.0.0.1,localhost";
    auto list = probe(env);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "Claude Code 已登录（Max）");
    EXPECT_TRUE(list[0].usable);
    EXPECT_EQ(list[1].text, "Codex 已登录 ann@example.test（Plus）");
    EXPECT_TRUE(list[1].usable);
}

// The Codex profile's quota through the real app-server, whose ChatGPT backend is a loopback fake.
TEST_F(RealLogins, CodexRateLimitsThroughTheAppServer) {
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fakes::FakeHttp chatgpt([](const fakes::Request& r) {
        if (std::string_view(r.target()).starts_with("/backend-api/wham/usage"))
            return fakes::Answer{fakes::FakeHttp::json(
                200, R"({"plan_type":"plus","rate_limit":{"allowed":true,"limit_reached":false,)"
                     R"("primary_window":{"used_percent":41,"limit_window_seconds":18000,"reset_after_seconds":60,"reset_at":1767225600},)"
                     R"("secondary_window":{"used_percent":3,"limit_window_seconds":604800,"reset_after_seconds":60,"reset_at":1767225600}}})")};
        return fakes::Answer{fakes::FakeHttp::json(404, "{}")};
    });
    config::Profile profile;
    profile.id = "cx";
    profile.name = "cx";
    profile.access = AccessKind::subscription;
    profile.runtimes = {RuntimeKind::codex};
    profile.runtime = RuntimeKind::codex;
    profile.home = work.path() / "codex-profile";
    fs::create_directories(profile.home);
    std::ofstream(profile.home / "config.toml") << "chatgpt_base_url = \"" << chatgpt.origin()
                                                << "/backend-api/\"\n\n[features]\nplugins = false\n";
    const auto now_s = clock::now_ms() / 1000;
    boost::json::object claims{{"email", "ann@example.test"},
                               {"exp", now_s + 86'400},
                               {"https://api.openai.com/auth",
                                {{"chatgpt_plan_type", "plus"}, {"chatgpt_account_id", "acc-1"}}}};
    std::ofstream(profile.home / "auth.json") << boost::json::serialize(boost::json::object{
        {"OPENAI_API_KEY", nullptr},
        {"tokens",
         {{"id_token", e2e::jwt(claims)}, {"access_token", e2e::jwt(claims)}, {"refresh_token", "rt"}, {"account_id", "acc-1"}}},
        {"last_refresh", clock::iso(clock::now_ms())}});

    auto store = store::Store::open(":memory:");
    ASSERT_TRUE(store) << store.error().full();
    auto driver = std::make_shared<runtime::codex::CodexDriver>(loop.io.get_executor(), *store, e2e::codex_program(),
                                                                work.path() / "skills");
    quota::Probes probes{.pool = &pool,
                         .renewals = nullptr,
                         .origins = origins::Origins::at("http://127.0.0.1:9"),
                         .rate_limits = [driver](const config::Profile& p) { return driver->rate_limits(p); }};
    auto got = loop.run(quota::read_profile(probes, profile));
    loop.run(driver->shutdown());
    ASSERT_EQ(got.state, "ok") << got.detail.value_or("");
    ASSERT_EQ(got.windows.size(), 2u);
    EXPECT_EQ(got.windows[0], (quota::QuotaWindow{"5 小时", 41, 1'767'225'600'000}));
    EXPECT_EQ(got.windows[1], (quota::QuotaWindow{"每周", 3, 1'767'225'600'000}));
    bool asked = false;
    for (const auto& r : chatgpt.requests())
        if (std::string_view(r.target()).starts_with("/backend-api/wham/usage")) asked = true;
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace orvane
