// The job tools of the real `orvane-station run`, called through its /mcp door with the official
// MCP SDK client by a session of a station in a workspace.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "mcp_calls.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StationJobTools, AnAgentStartsListsReadsAndStopsItsJobsThroughTheDoor) {
    testing::StationDir station;
    const auto port = e2e::free_port();
    fs::create_directories(station.data());
    std::ofstream(station.data() / "config.json") << R"({"http":{"port":)" << port << "}}";
    testing::join_workspace(station.data());
    const fs::path work = station.dir.path() / "work";
    fs::create_directories(work / "sub");
    {
        auto store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
        for (const char* key : {"c1:s-1", "c1:s-2"}) {
            const store::SessionRow row{.key = key, .connect = "c1", .runtime = "claude", .profile = "p1",
                                        .workspace = work.string(), .token = std::string("token-") + key};
            e2e::ok(store->insert_session(row));
        }
    }
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";

    auto started = e2e::mcp_calls(url, "token-c1:s-1", R"([
        ["job_list", {}],
        ["job_start", {"command": "pwd; echo one; echo two; exit 3", "name": "count", "cwd": " sub "}],
        ["job_start", {"command": "true", "port": 80}],
        ["job_start", {"command": "true", "port": "3000"}],
        ["job_start", {"command": "true", "cwd": "/no/such/dir"}]
    ])");
    ASSERT_EQ(started.size(), 5u);
    EXPECT_EQ(started[0], "No jobs.");
    EXPECT_EQ(started[2], "error: a service's port is 1024 or above");
    EXPECT_EQ(started[3], "error: port must be a number from 1024 to 65535");
    EXPECT_EQ(started[4], "error: no such directory: /no/such/dir");
    auto job = bj::parse(started[1]).as_object();
    EXPECT_EQ(started[1], json::write_pretty(job));
    EXPECT_FALSE(job.contains("link"));
    EXPECT_EQ(job.at("cwd"), bj::value((work / "sub").string()));
    const std::string id(job.at("id").as_string());

    auto reader = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
    ASSERT_TRUE(testing::eventually([&] {
        auto row = reader->get_job(id);
        return row && *row && (*row)->state == "exited";
    }));
    EXPECT_EQ(reader->list_jobs(std::nullopt)->size(), 1u);

    auto later = e2e::mcp_calls(url, "token-c1:s-1", fmt::format(R"([
        ["job_log", {{"id": "{0}"}}],
        ["job_log", {{"id": "{0}", "lines": 0}}],
        ["job_list", {{}}],
        ["job_log", {{"id": "../{0}"}}],
        ["job_stop", {{"id": "{0}"}}]
    ])", id));
    ASSERT_EQ(later.size(), 5u);
    EXPECT_EQ(later[0], fs::canonical(work / "sub").string() + "\none\ntwo");
    EXPECT_EQ(later[1], "two");
    auto listed = bj::parse(later[2]).as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("exitCode"), 3);
    EXPECT_EQ(later[3], fmt::format("error: no job ../{}: job_list names this session's", id));
    // The service records the stop of an ended job as its state.
    EXPECT_EQ(later[4], fmt::format("Job \"count\" ({}) is stopped.", id));

    auto theirs = e2e::mcp_calls(url, "token-c1:s-2", fmt::format(R"([["job_stop", {{"id": "{}"}}], ["job_list", {{}}]])", id));
    EXPECT_EQ(theirs, (std::vector<std::string>{fmt::format("error: job {} is another session's", id), "No jobs."}));

    ::kill(running.pid, SIGTERM);
    auto stopped = testing::finish(running);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace orvane
