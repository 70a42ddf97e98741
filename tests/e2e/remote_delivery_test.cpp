// The end of a task that one station started on another reaches the calling session once, also
// when one of the two stations goes away meanwhile: two real `orvane-station run` processes of one
// workspace through a relay process, the task prepared and started through A's /mcp door with the
// official SDK client on behalf of a session of the real Claude Code tool, whose agent hears the
// task's notices as the input of its turns.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "mcp_calls.hpp"
#include "remote/remote.hpp"
#include "store.hpp"
#include "two_stations.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoteDelivery : public ::testing::Test {
protected:
    static constexpr const char* kSession = "tovik:remote-1";
    static constexpr const char* kToken = "token-remote-1";
    static constexpr const char* kKey = "build";
    // Waits for the test's "go" in its folder (for five minutes at most, so that a failed run
    // leaves nothing behind for long).
    static constexpr const char* kUntilGo =
        "i=0; until [ -e go ] || [ $i -ge 1500 ]; do sleep 0.2; i=$((i+1)); done";

    static std::size_t occurrences(std::string_view text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

    void SetUp() override {
        const auto port = two.a_runs_claude(claude, false);
        url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
        const fs::path workspace = two.work.path() / "workspace";
        fs::create_directories(workspace);
        auto store = e2e::ok(store::Store::open((two.a.data() / "tovik.db").string()));
        // Active now: a session idle for long is archived when the station starts.
        const store::SessionRow row{.key = kSession, .connect = "tovik", .runtime = "claude", .profile = "e2e",
                                    .workspace = workspace.string(), .token = kToken,
                                    .created_at = clock::now_ms(), .last_active_at = clock::now_ms()};
        e2e::ok(store->insert_session(row));
        log_path = two.work.path() / "a.log";
        log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
    }
    void TearDown() override {
        if (log_fd >= 0) ::close(log_fd);
    }

    // A with its delivery passes' quiet lines in its log, which goes to a file the test reads.
    testing::Launch launch_a() const {
        auto launch = two.a.launch({"--port", "0"});
        launch.env["SPDLOG_LEVEL"] = "orvane=debug";
        launch.output_fd = log_fd;
        return launch;
    }
    std::string log() const { return testing::slurp(log_path.string()); }

    // Prepares the task on B with `command` and starts it, as the session's agent would.
    void start_task(const std::string& command) {
        auto task = [&](bj::object args) {
            args["station"] = two.b_id;
            args["key"] = kKey;
            return bj::array{"station_task", std::move(args)};
        };
        const bj::array calls{task({{"action", "prepare"}, {"command", command}}), task({{"action", "start"}})};
        const auto texts = e2e::mcp_calls(url, kToken, json::write(calls));
        ASSERT_EQ(texts.size(), 2u);
        for (const auto& t : texts) ASSERT_EQ(t.rfind("error: ", 0), std::string::npos) << t;
    }

    // The job that runs the task on B, as B's store has it: its state, or "" before it starts.
    std::string job_state() const {
        auto store = e2e::ok(store::Store::open((two.b.data() / "tovik.db").string()));
        const std::string id = remote::hash(bj::array{e2e::TwoStations::kWorkspace, two.a_id, kSession, kKey});
        auto job = store->get_job("remote_" + id);
        return job && *job ? (*job)->state : std::string();
    }
    bool session_running() const {
        auto store = e2e::ok(store::Store::open((two.a.data() / "tovik.db").string()));
        auto row = store->get_session(kSession);
        return row && *row && (*row)->running;
    }
    bool delivered() const {
        auto record = remote::read(two.outgoing(kSession, kKey));
        return record && record->is_object() && record->as_object().contains("delivered") &&
               record->at("delivered") == true;
    }

    // The agent's inputs that carried notices of the task, each input once (the model may be
    // sent one input more than once; two deliveries are two inputs, framed apart).
    std::vector<std::string> heard() const {
        const std::string notice = std::string("Remote task ") + kKey + " on " + two.b_id + ": {\"key\":\"build\"";
        std::set<std::string> inputs;
        for (const auto& c : anthropic.calls())
            if (!c.tool_result && c.last_text.find(notice) != std::string::npos) inputs.insert(c.last_text);
        return {inputs.begin(), inputs.end()};
    }
    // How many notices of the task that the agent heard hold `what`.
    std::size_t heard_with(std::string_view what) const {
        std::size_t n = 0;
        for (const auto& input : heard()) n += occurrences(input, what);
        return n;
    }

    fakes::FakeAnthropic anthropic{[](const fakes::Call&) { return fakes::Reply::text("Noted."); }};
    e2e::ClaudeHome claude{anthropic.origin()};
    e2e::TwoStations two;
    std::string url;
    fs::path log_path;
    int log_fd = -1;
};

TEST_F(RemoteDelivery, ARestartedCallerDeliversTheEndOnce) {
    e2e::StationProcess b, a;
    ASSERT_NO_FATAL_FAILURE(two.start_b(b));
    ASSERT_NO_FATAL_FAILURE(two.start_a(a, launch_a()));
    ASSERT_NO_FATAL_FAILURE(start_task(std::string("tovik-job notify half way; ") + kUntilGo));

    // The first process hands the task's notice on and records it.
    ASSERT_TRUE(testing::eventually([&] { return heard_with("\"text\":\"half way\"") > 0; }, 120s))
        << "the notice never came\n" << log();
    ASSERT_TRUE(testing::eventually([&] { return !session_running(); }, 60s));
    auto stopped = a.stop();
    ASSERT_EQ(stopped.status, 0) << stopped.err << stopped.out;

    // The task ends while A is away; the next A follows its record again.
    std::ofstream(two.task_work(kSession, kKey) / "go");
    ASSERT_TRUE(testing::eventually([&] { return job_state() == "exited"; }, 30s)) << job_state();
    EXPECT_FALSE(delivered());
    ASSERT_NO_FATAL_FAILURE(two.start_a(a, launch_a()));
    ASSERT_TRUE(testing::eventually([&] { return heard_with("\"state\":\"exited\"") > 0 && delivered(); }, 120s))
        << "the end never came\n" << log();
    ASSERT_TRUE(testing::eventually([&] { return !session_running(); }, 60s));
    stopped = a.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err << stopped.out;

    // Each once: the notice through the first process, the end through the second.
    EXPECT_EQ(heard().size(), 2u);
    EXPECT_EQ(heard_with("\"state\":\"exited\""), 1u);
    EXPECT_EQ(heard_with("\"state\":\"running\""), 1u);
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(RemoteDelivery, WhileTheTargetIsAwayPassesAreSkippedSilentlyAndTheEndComesOnceItIsBack) {
    e2e::StationProcess b, a;
    ASSERT_NO_FATAL_FAILURE(two.start_b(b));
    ASSERT_NO_FATAL_FAILURE(two.start_a(a, launch_a()));
    ASSERT_NO_FATAL_FAILURE(start_task(kUntilGo));
    ASSERT_TRUE(testing::eventually([&] { return job_state() == "running"; }, 30s));

    // B stops in order; its task's process goes on without it and ends meanwhile.
    auto stopped = b.stop();
    ASSERT_EQ(stopped.status, 0) << stopped.err << stopped.out;
    const std::size_t away_from = log().size();
    std::ofstream(two.task_work(kSession, kKey) / "go");
    // Two passes of A found B away.
    auto away = [&] { return log().substr(away_from); };
    ASSERT_TRUE(testing::eventually([&] { return occurrences(away(), "remote task not asked") >= 2; }, 60s))
        << away();
    const std::string while_away = away();

    ASSERT_NO_FATAL_FAILURE(two.start_b(b));
    ASSERT_TRUE(testing::eventually([&] { return heard_with("\"state\":\"exited\"") > 0 && delivered(); }, 120s))
        << "the end never came\n" << log();
    ASSERT_TRUE(testing::eventually([&] { return !session_running(); }, 60s));
    stopped = a.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err << stopped.out;
    EXPECT_EQ(b.stop().status, 0);

    // Nothing reached the session before the end, and the end once.
    EXPECT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard_with("\"state\":\"exited\""), 1u);
    // Skipped passes say nothing at the usual levels.
    std::istringstream lines(while_away);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find("Z debug "), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane
