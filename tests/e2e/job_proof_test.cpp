// A job started by an agent of the real Claude Code tool talks back on the way and reports its
// end: the real `orvane-station run` in a workspace, a Slack mention that starts the session, a
// fake model that calls job_start, and the job's notice and end report reaching the agent as the
// input of later turns.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e::slack_proof;

// The mention starts the job; every other input (the call's result, the job's notice and
// its end report) is acknowledged in text.
fakes::Reply job_model(const fakes::Call& call) {
    if (!call.tool_result && call.last_text.find(kAsk) != std::string::npos &&
        call.last_text.find("Job \"count\"") == std::string::npos)
        return fakes::Reply::tool_call(
            "mcp__tovik__job_start",
            boost::json::serialize(boost::json::object{
                {"command", "tovik-job notify half way && sleep 1 && exit 3"}, {"name", "count"}}));
    return fakes::Reply::text("Noted.");
}

TEST(JobProof, AnAgentHearsFromItsJobOnTheWayAndWhenItEnds) {
    fakes::FakeAnthropic anthropic{job_model};
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    const fs::path bin = work.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(e2e::claude_program(), bin / "claude");
    testing::StationDir station;
    station.set_data(work.path() / "data");
    Station setup{.runtime = "claude", .data = station.data(), .agent_home = work.path() / "agents",
                  .mcp_port = e2e::free_port(), .bin = bin, .env = {}, .claude_config = claude.config,
                  .responses_url = {}};
    setup.env.insert(claude.env.begin(), claude.env.end());
    write_station(setup);
    testing::join_workspace(station.data());
    prime(slack);

    auto running = testing::start(launch(station, slack));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened";
    mention(slack.socket());

    auto heard = [&](std::string_view what) {
        auto calls = anthropic.calls();
        return std::ranges::any_of(calls, [&](const fakes::Call& c) {
            return c.last_text.find("Job \"count\" (job_") != std::string::npos &&
                   c.last_text.find(what) != std::string::npos;
        });
    };
    EXPECT_TRUE(testing::eventually([&] { return heard(") says: half way"); }, 180s)) << "the notice never came";
    EXPECT_TRUE(testing::eventually([&] { return heard(") ended with exit code 3."); }, 120s))
        << "the end report never came";

    auto store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
    auto jobs = e2e::ok(store->list_jobs(std::nullopt));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, "exited");
    EXPECT_EQ(jobs[0].exit_code, 3);

    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    EXPECT_EQ(out.status, 0) << out.err << out.out;
}

}  // namespace
}  // namespace orvane
