// The profile check with the real Claude Code and Codex tools (tests/e2e/node_modules), whose
// status commands answer offline; model lists and renewals come from loopback fakes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "claude_oauth.hpp"
#include "e2e_support.hpp"
#include "error_of.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "profile_check.hpp"

namespace orvane::profile_check {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using orvane::testing::error_of;
using profiles::Env;

class RealProfileCheck : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        for (const auto& d : {home, station_home}) fs::create_directories(d);
    }

    // The station's environment: the tools on PATH, and every outside host out of reach.
    Env station_env() const {
        return {{"PATH", bin.string() + ":/usr/bin:/bin"},
                {"HOME", station_home.string()},
                {"DISABLE_TELEMETRY", "1"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"HTTPS_PROXY", "http://127.0.0.1:9"},
                {"HTTP_PROXY", "http://127.0.0.1:9"},
                {"NO_PROXY", "127.0.0.1,localhost"}};
    }

    Result<ProfileCheck> check_login(RuntimeKind runtime, bool machine = false, Env extra = {}) {
        Env env = station_env();
        for (auto& [k, v] : extra) env.insert_or_assign(k, v);
        CheckInput in{.key = "",
                      .home = home,
                      .environment = std::move(env),
                      .access = AccessKind::subscription,
                      .runtime = runtime,
                      .machine = machine};
        Result<ProfileCheck> out = fail("not run");
        claude_oauth::Renewals renewals(pool);
        Checker checker{pool, renewals, origins, no_keychain::Keychain{.temp_dir = work.path() / "tmp"}};
        fs::create_directories(work.path() / "tmp");
        orvane::testing::run_async(
            io, [&](asio::io_context&) -> awaitable<void> { out = co_await check(checker, std::move(in)); },
            std::chrono::seconds(120));
        return out;
    }


    // A Codex home outside /tmp: the tool warns about homes there, which would become the detail.
    orvane::testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    fs::path home = work.path() / "profile";
    fs::path station_home = work.path() / "station";
    // One loop for the whole test, outliving the pool: a pool's task lets go of the loop's work
    // only after its answer was handed over.
    asio::io_context io;
    asio::thread_pool pool{2};
    fakes::FakeAnthropic anthropic{[](const fakes::Call&) { return fakes::Reply::text("unused"); }};
    origins::Origins origins = origins::Origins::at(anthropic.origin());
};

TEST_F(RealProfileCheck, ClaudeCodeWithoutALoginAsksForOne) {
    auto got = check_login(RuntimeKind::claude);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->state, "login");
    EXPECT_EQ(got->detail, "还没登录");
}

TEST_F(RealProfileCheck, ClaudeCodeWithALoginIsReadyAndListsTheModelsItsTokenGets) {
    std::ofstream(home / ".credentials.json")
        << R"({"claudeAiOauth":{"accessToken":"at-own","refreshToken":"rt-own","expiresAt":1,"scopes":["user:inference"],"subscriptionType":"max"}})";
    anthropic.set_models(200, {"claude-a", "claude-b"});
    auto got = check_login(RuntimeKind::claude);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->state, "ok");
    EXPECT_EQ(got->detail, "已登录，max");
    EXPECT_EQ(got->models, (std::vector<std::string>{"claude-a", "claude-b"}));
    ASSERT_FALSE(anthropic.model_calls().empty());
    EXPECT_EQ(anthropic.model_calls().back().authorization, "Bearer at-own");
}

TEST_F(RealProfileCheck, TheMachinesClaudeLoginIsRenewedAndHandedToTheTool) {
    fakes::FakeHttp token([](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"at-renewed","expires_in":3600})")};
    });
    origins.claude_token = token.origin() + "/v1/oauth/token";
    fs::create_directories(station_home / ".claude");
    std::ofstream(station_home / ".claude" / ".credentials.json")
        << R"({"claudeAiOauth":{"accessToken":"at-old","refreshToken":"rt-1","expiresAt":1}})";
    anthropic.set_models(200, {"claude-a"});
    auto got = check_login(RuntimeKind::claude, true);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->state, "ok");
    EXPECT_EQ(got->detail, "已登录");
    EXPECT_EQ(anthropic.model_calls().back().authorization, "Bearer at-renewed");
    EXPECT_EQ(token.requests().size(), 1u);
}

TEST_F(RealProfileCheck, CodexTellsNoLoginAChatgptLoginAndAnApiKey) {
    auto none = check_login(RuntimeKind::codex);
    ASSERT_TRUE(none) << error_of(none);
    EXPECT_EQ(none->state, "login");
    EXPECT_EQ(none->detail, "还没登录");

    boost::json::object claims{{"email", "dev@example.com"},
                               {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
    std::ofstream(home / "auth.json") << boost::json::serialize(boost::json::object{
        {"OPENAI_API_KEY", nullptr}, {"tokens", {{"id_token", e2e::jwt(claims)}, {"access_token", e2e::jwt({})}, {"refresh_token", "rt"}}}});
    auto chatgpt = check_login(RuntimeKind::codex);
    ASSERT_TRUE(chatgpt) << error_of(chatgpt);
    EXPECT_EQ(chatgpt->state, "ok");
    EXPECT_EQ(chatgpt->detail, "Logged in using ChatGPT");

    std::ofstream(home / "auth.json", std::ios::trunc) << R"({"OPENAI_API_KEY":"sk-test-123456789"})";
    auto key = check_login(RuntimeKind::codex);
    ASSERT_TRUE(key) << error_of(key);
    EXPECT_EQ(key->state, "ok");
    EXPECT_TRUE(key->detail.starts_with("API key configured - ")) << key->detail;
    EXPECT_EQ(key->detail.find('\n'), std::string::npos);
}

TEST_F(RealProfileCheck, AMachineCodexProfileReadsTheMachinesLoginThroughItsLink) {
    fs::path machine = work.path() / "machine-codex";
    fs::create_directories(machine);
    std::ofstream(machine / "auth.json") << R"({"OPENAI_API_KEY":"sk-test-123456789"})";
    auto got = check_login(RuntimeKind::codex, true, {{"CODEX_HOME", machine.string()}});
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->state, "ok");
    EXPECT_TRUE(fs::is_symlink(home / "auth.json"));
}

}  // namespace
}  // namespace orvane::profile_check
