// An agent of the real Claude Code tool on one station runs a task on another and is told how it
// went: two real `orvane-station run` processes enrolled in one workspace at loopback clouds, a
// relay process between them, a Slack mention that starts A's session, and a fake model that lists
// the stations, prepares a task on B, uploads its input, starts it, hears its notice and its end,
// and downloads its output.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "remote/remote.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "two_stations.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e::slack_proof;

constexpr const char* kCommand =
    "tr a-z A-Z < in.txt > out.txt; tovik-job notify half way; until [ -e go ]; do sleep 0.2; done";
const std::string kSession = std::string("c1:") + kChannel + ":" + kTs;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The agent's moves, each decided by what it was sent last.
struct Agent {
    std::string b;
    fs::path a_data;
    std::string input;  // in.txt's bytes
    std::mutex mutex;
    fs::path workspace;

    fakes::Reply operator()(const fakes::Call& call) {
        auto tool = [](const char* name, bj::object args) {
            return fakes::Reply::tool_call(std::string("mcp__tovik__") + name, json::write(args));
        };
        if (call.tool_result) {
            const std::string& r = *call.tool_result;
            if (r.find("\"current\"") != std::string::npos) return tool("station_list", {{"station", b}});
            if (r.find("\"fileChunkBytes\"") != std::string::npos)
                return tool("station_task", {{"station", b}, {"key", "build"}, {"action", "prepare"},
                                             {"command", kCommand}, {"name", "upper"}});
            if (r.find("\"prepared\"") != std::string::npos) {
                write_input();
                return tool("station_file", {{"station", b}, {"key", "build"}, {"direction", "upload"},
                                             {"path", "in.txt"}, {"local", "in.txt"}});
            }
            if (r.find("\"uploaded\"") != std::string::npos)
                return tool("station_task", {{"station", b}, {"key", "build"}, {"action", "start"}});
            return fakes::Reply::text("Noted.");
        }
        if (call.last_text.find("Remote task build on") != std::string::npos &&
            call.last_text.find("\"state\":\"exited\"") != std::string::npos)
            return tool("station_file", {{"station", b}, {"key", "build"}, {"direction", "download"},
                                         {"path", "out.txt"}, {"local", "out.txt"}});
        if (call.last_text.find(kAsk) != std::string::npos && call.last_text.find("Remote task") == std::string::npos)
            return tool("station_list", {});
        return fakes::Reply::text("Noted.");
    }

    // in.txt in the session's workspace, as the agent would have made it.
    void write_input() {
        std::lock_guard lock(mutex);
        auto store = e2e::ok(store::Store::open((a_data / "tovik.db").string()));
        auto row = e2e::ok(store->get_session(kSession));
        if (!row) return;
        workspace = row->workspace;
        fs::create_directories(workspace);
        std::ofstream(workspace / "in.txt", std::ios::binary) << input;
    }
};

std::string lower_letters(std::size_t size) {
    std::string out(size, 'a');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
    return out;
}

TEST(RemoteTaskProof, AnAgentRunsATaskOnAnotherStationAndHearsHowItEnded) {
    e2e::TwoStations two;
    auto& a = two.a;
    const std::string& b_id = two.b_id;
    Agent agent;
    agent.b = b_id;
    agent.a_data = a.data();
    agent.input = lower_letters(3 * 1024 * 1024 + 1);
    fakes::FakeAnthropic anthropic{[&agent](const fakes::Call& call) { return agent(call); }};
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    two.a_runs_claude(claude);
    prime(slack);

    e2e::StationProcess running_b, running_a;
    ASSERT_NO_FATAL_FAILURE(two.start_b(running_b));
    ASSERT_NO_FATAL_FAILURE(two.start_a(running_a, launch(a, slack)));
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened";
    mention(slack.socket());

    auto heard = [&](std::string_view what) {
        auto calls = anthropic.calls();
        return std::ranges::any_of(calls, [&](const fakes::Call& c) {
            return c.last_text.find("Remote task build on " + b_id + ": {\"key\":\"build\",\"job\":{") !=
                       std::string::npos &&
                   c.last_text.find(what) != std::string::npos;
        });
    };
    auto results = [&](std::string_view what) {
        auto calls = anthropic.calls();
        return std::ranges::any_of(calls, [&](const fakes::Call& c) {
            return c.tool_result && c.tool_result->find(what) != std::string::npos;
        });
    };
    ASSERT_TRUE(testing::eventually([&] { return results("\"uploaded\""); }, 240s)) << "the upload never ended";
    EXPECT_TRUE(results("\"bytes\": 3145729"));
    ASSERT_TRUE(testing::eventually(
        [&] { return heard("\"state\":\"running\"") && heard("\"text\":\"half way\""); }, 120s))
        << "the notice never came";

    std::ofstream(two.task_work(kSession, "build") / "go");
    ASSERT_TRUE(testing::eventually([&] { return heard("\"state\":\"exited\""); }, 120s)) << "the end never came";
    EXPECT_TRUE(heard("\"exitCode\":0"));

    ASSERT_TRUE(testing::eventually([&] { return results("\"downloaded\""); }, 120s)) << "the download never ended";
    std::string upper = agent.input;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
    EXPECT_TRUE(file_bytes(agent.workspace / "out.txt") == upper);
    const auto record = e2e::ok(remote::read(two.outgoing(kSession, "build")));
    EXPECT_EQ(record.at("delivered"), true) << json::write(record);

    for (auto* running : {&running_a, &running_b}) {
        auto out = running->stop();
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }
}

}  // namespace
}  // namespace orvane
