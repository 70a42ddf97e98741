// Profiles that run on the machine's own logins, with the real tools. Claude: the real
// `orvane-station run` resumes a machine profile's session; the machine's login in the station's
// home runs out within five minutes, so the station renews it at a loopback token endpoint
// (VENDOR_ORIGIN) and Claude Code calls the loopback Messages API with the renewed token. Codex:
// the driver links the profile's home to the Codex login of the station's environment, and a
// turn completes against the loopback Responses API.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "asio_test.hpp"
#include "base/clock.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "fake_responses.hpp"
#include "process_run.hpp"
#include "runtime/codex.hpp"
#include "runtime_events.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "tovik:machine-1";

std::string login_expiring_in(std::int64_t ms) {
    return bj::serialize(bj::object{{"claudeAiOauth",
                                     {{"accessToken", "at-old"},
                                      {"refreshToken", "rt-1"},
                                      {"expiresAt", clock::now_ms() + ms},
                                      {"scopes", bj::array{"user:inference"}},
                                      {"subscriptionType", "max"}}}});
}

TEST(MachineProfiles, TheStationRenewsTheMachinesClaudeLoginAndClaudeCodeRunsOnIt) {
    std::mutex mutex;
    std::vector<std::string> renewals;
    // The vendors' origin: the token endpoint, and the package registry the update check reads.
    fakes::FakeHttp token([&](const fakes::Request& req) {
        if (!req.target().starts_with("/v1/oauth/token")) return fakes::Answer{fakes::FakeHttp::json(404, "{}")};
        std::lock_guard lock(mutex);
        renewals.push_back(std::string(req.target()) + " " + req.body());
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"at-renewed","expires_in":3600})")};
    });
    fakes::FakeAnthropic api([](const fakes::Call&) { return fakes::Reply::text("Running on the machine's login."); });

    testing::StationDir station;
    const fs::path base = station.dir.path();
    const fs::path bin = base / "bin", config_dir = base / "machine-profile", work = base / "work";
    for (const auto& d : {bin, config_dir, work, base / ".claude", station.data()}) fs::create_directories(d);
    fs::create_symlink(e2e::claude_program(), bin / "claude");
    // The station's HOME is `base`: its machine login runs out in a minute.
    std::ofstream(base / ".claude" / ".credentials.json") << login_expiring_in(60'000);

    bj::object env{{"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"ANTHROPIC_BASE_URL", api.origin()},
                   {"DISABLE_TELEMETRY", "1"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                   {"IS_SANDBOX", "1"},
                   {"HTTPS_PROXY", "http://127.0.0.1:9"},
                   {"HTTP_PROXY", "http://127.0.0.1:9"},
                   {"NO_PROXY", "127.0.0.1,localhost"}};
    bj::object profile{{"id", "m"},
                       {"name", "Machine"},
                       {"runtime", "claude"},
                       {"access", {{"kind", "subscription"}}},
                       {"machine", true},
                       {"home", config_dir.string()},
                       {"env", std::move(env)}};
    bj::object config{{"http", {{"port", e2e::free_port()}}},
                      {"agentHome", (base / "agents").string()},
                      {"profiles", bj::array{std::move(profile)}},
                      {"maxNudges", 0}};
    std::ofstream(station.data() / "config.json") << bj::serialize(config);

    auto opened = store::Store::open((station.data() / "tovik.db").string());
    ASSERT_TRUE(opened) << opened.error().full();
    auto store = *opened;
    const store::SessionRow row{.key = kKey, .connect = "tovik", .runtime = "claude", .profile = "m",
                                .workspace = work.string(), .token = "machine-token"};
    ASSERT_NO_FATAL_FAILURE(e2e::leave_turn_running(*store, row));
    testing::join_workspace(station.data());

    auto launch = station.launch({"--port", "0"});
    launch.env["ORVANE_VENDOR_ORIGIN"] = token.origin();
    launch.env["TOVIK_VENDOR_ORIGIN"] = std::nullopt;
    auto running = testing::start(launch);
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;

    auto completed = [&] {
        auto turns = store->list_turns(kKey);
        if (!turns) return false;
        for (const auto& [id, t] : *turns)
            if (t.kind == "resume" && t.outcome == "completed") return true;
        return false;
    };
    const bool done = testing::eventually(completed, 120s);
    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    ASSERT_TRUE(done) << "no resume turn completed\n" << out.err << out.out;
    EXPECT_EQ(out.status, 0) << out.err << out.out;

    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(renewals.size(), 1u);
        EXPECT_TRUE(renewals[0].starts_with("/v1/oauth/token {\"grant_type\":\"refresh_token\",\"refresh_token\":\"rt-1\""))
            << renewals[0];
    }
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& c : calls) {
        EXPECT_EQ(c.authorization, "Bearer at-renewed") << c.path;
        EXPECT_EQ(c.api_key, "") << c.path;
    }
    auto saved = bj::parse(testing::slurp((base / ".claude" / ".credentials.json").string()));
    EXPECT_EQ(saved.at("claudeAiOauth").at("accessToken"), "at-renewed");
    EXPECT_EQ(saved.at("claudeAiOauth").at("subscriptionType"), "max") << "the rest of the login stays";
}

// ---- Codex

using e2e::jwt;

TEST(MachineProfiles, ACodexMachineProfileRunsATurnOnTheStationsCodexLogin) {
    orvane::testing::TempDir work(e2e::work_base());
    const fs::path machine = work.path() / "machine-codex";
    const fs::path home = work.path() / "profile";
    fs::create_directories(machine);
    fs::create_directories(work.path() / "project");

    // The ChatGPT backend the app-server calls by itself with a ChatGPT login.
    std::mutex mutex;
    std::vector<std::string> backend;
    fakes::FakeHttp chatgpt([&](const fakes::Request& req) {
        std::lock_guard lock(mutex);
        backend.push_back(std::string(req.target()) + " " + std::string(req[boost::beast::http::field::authorization]));
        return fakes::Answer{fakes::FakeHttp::json(404, "{}")};
    });
    const std::int64_t far = clock::now_ms() / 1000 + 365 * 86400;
    const std::string access = jwt({{"exp", far}, {"https://api.openai.com/auth", {{"chatgpt_account_id", "acc-1"}}}});
    std::ofstream(machine / "auth.json") << bj::serialize(bj::object{
        {"OPENAI_API_KEY", nullptr},
        {"tokens",
         {{"id_token", jwt({{"email", "dev@example.com"},
                            {"exp", far},
                            {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}, {"chatgpt_account_id", "acc-1"}}}})},
          {"access_token", access},
          {"refresh_token", "rt-1"},
          {"account_id", "acc-1"}}},
        {"last_refresh", "2099-01-01T00:00:00Z"}});

    fakes::FakeResponses model;
    e2e::write_codex_config(home, model.base_url());
    {
        std::string config = testing::slurp((home / "config.toml").string());
        std::ofstream(home / "config.toml", std::ios::trunc)
            << "chatgpt_base_url = \"" << chatgpt.origin() << "/backend-api/\"\n" << config;
    }

    // The station's environment: its Codex login, and no outside host in reach.
    ::setenv("CODEX_HOME", machine.c_str(), 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

    config::Profile profile;
    profile.id = "machine";
    profile.name = "machine";
    profile.access = AccessKind::subscription;
    profile.runtimes = {RuntimeKind::codex};
    profile.runtime = RuntimeKind::codex;
    profile.home = home;
    profile.machine = true;
    profile.envs["codex"] = {{"FAKE_KEY", "fake-key"}};
    auto store = store::Store::open(":memory:");
    ASSERT_TRUE(store) << store.error().full();

    runtime::OpenRequest request;
    request.profile = std::make_shared<const config::Profile>(profile);
    request.cwd = (work.path() / "project").string();
    request.mcp_token = "session-token";
    request.mcp_url = "http://127.0.0.1:9/mcp";
    request.route = "m:1";

    testing::run_async(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto driver = std::make_shared<runtime::codex::CodexDriver>(io.get_executor(), *store, e2e::codex_program(),
                                                                        work.path() / "skills");
            runtime::Events events(io.get_executor());
            auto session = co_await runtime::open_session(*driver, request, events);
            if (session) {
                model.push(fakes::ModelReply::text({"On the ", "machine's login."}));
                auto prompted = co_await session->prompt("say hello");
                EXPECT_TRUE(prompted) << prompted.error().full();
                EXPECT_TRUE(co_await events.until("turn ended completed", 120s)) << events.dump();
                EXPECT_EQ(events.text(), "On the machine's login.");
                co_await session->dispose();
            }
            co_await driver->shutdown();
        },
        240s);
    ::unsetenv("CODEX_HOME");

    EXPECT_EQ(fs::read_symlink(home / "auth.json"), machine / "auth.json");
    std::lock_guard lock(mutex);
    for (const auto& b : backend) EXPECT_TRUE(b.ends_with(" Bearer " + access)) << b;
}

}  // namespace
}  // namespace orvane
