// The real `orvane-station run` taking up a Claude session whose turn a restart cut off: in a
// workspace it resumes the session with the real Claude Code tool against the loopback Messages
// API; out of one nothing starts. And at start it archives a session idle for longer than
// `autoArchiveDays`.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Call;
using fakes::Reply;

constexpr const char* kKey = "tovik:resume-1";

class StationResume : public ::testing::Test {
protected:
    void SetUp() override {
        // The station finds the tool by name on the profile's PATH.
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_directories(station.data());
        bj::object env;
        for (const auto& [name, value] : home.env) env[name] = value;
        env["PATH"] = bin.string() + ":/usr/bin:/bin";
        bj::object profile{{"id", "e2e"},     {"name", "E2E"},
                           {"runtime", "claude"}, {"access", {{"kind", "env"}}},
                           {"home", home.config.string()}, {"env", std::move(env)}};
        bj::object config{{"http", {{"port", e2e::free_port()}}},
                          {"agentHome", (home.dir / "agents").string()},
                          {"profiles", bj::array{std::move(profile)}},
                          {"maxNudges", 0}};
        std::ofstream(station.data() / "config.json") << bj::serialize(config);

        // A session whose input turn was running when the station went away.
        auto opened = store::Store::open((station.data() / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        const store::SessionRow row{.key = kKey, .connect = "tovik", .runtime = "claude", .profile = "e2e",
                                    .workspace = home.work.string(), .token = "resume-token"};
        ASSERT_NO_FATAL_FAILURE(e2e::leave_turn_running(*store, row));
    }

    void TearDown() override {
        if (running.pid > 0) {
            ::kill(running.pid, SIGTERM);
            auto out = testing::finish(running);
            EXPECT_EQ(out.status, 0) << out.err << out.out;
        }
    }

    void start() {
        running = testing::start(station.launch({"--port", "0"}));
        ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    }

    bool resume_completed() {
        auto turns = store->list_turns(kKey);
        if (!turns) return false;
        for (const auto& [id, t] : *turns)
            if (t.kind == "resume" && t.outcome == "completed") return true;
        return false;
    }

    bool session_running() {
        auto row = store->get_session(kKey);
        return row && *row && (*row)->running;
    }

    fakes::FakeAnthropic api{[](const Call&) { return Reply::text("Picked up where I was."); }};
    e2e::ClaudeHome home{api.origin()};
    fs::path bin = home.dir / "bin";
    testing::StationDir station;
    std::shared_ptr<store::Store> store;
    testing::Running running;
};

TEST_F(StationResume, InAWorkspaceTheCutOffTurnIsResumedAndCompletes) {
    testing::join_workspace(station.data());
    start();

    ASSERT_TRUE(testing::eventually([&] { return resume_completed(); }, 120s)) << "no resume turn completed";
    EXPECT_TRUE(testing::eventually([&] { return !session_running(); }, 30s));
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.front().last_text.find("The station restarted while you were in the middle of a turn"),
              std::string::npos)
        << calls.front().last_text;

    // A station that ran a session still stops cleanly.
    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    running.pid = -1;
    EXPECT_EQ(out.status, 0) << out.err << out.out;
}

// A message that waited for the session when the station went away is taken up by the resume
// itself: one resume turn carries it, and no turn of its own starts, or is cut short, beside it.
TEST_F(StationResume, AMessageThatWaitedIsTakenUpByTheResumeAlone) {
    auto thread = store->open_thread("tovik", "C-resume", "1.000", std::nullopt, std::nullopt);
    ASSERT_TRUE(thread) << thread.error().full();
    ASSERT_TRUE(store->join_thread(thread->id, kKey, "tovik"));
    ASSERT_TRUE(store->post_message(store::NewMessage(thread->id, "2.000", store::AuthorKind::Person, "ann",
                                                      "Also add a test.")));
    testing::join_workspace(station.data());
    start();

    ASSERT_TRUE(testing::eventually([&] { return resume_completed(); }, 120s)) << "no resume turn completed";
    ASSERT_TRUE(testing::eventually([&] { return !session_running(); }, 30s));
    auto turns = store->list_turns(kKey);
    ASSERT_TRUE(turns);
    std::vector<std::string> kinds;
    for (const auto& [id, t] : *turns) kinds.push_back(t.kind + ":" + t.outcome.value_or("open"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"input:aborted", "resume:completed"}));
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.front().last_text.find("The station restarted while you were in the middle of a turn"),
              std::string::npos)
        << calls.front().last_text;
    EXPECT_NE(calls.front().last_text.find("Also add a test."), std::string::npos) << calls.front().last_text;
}

TEST_F(StationResume, OutOfAWorkspaceNothingStarts) {
    start();
    // Proving that nothing happens: the station is up and recovery would have begun at once.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(api.calls().empty());
    EXPECT_TRUE(session_running());
    auto turns = store->list_turns(kKey);
    ASSERT_TRUE(turns);
    ASSERT_EQ(turns->size(), 1u);
    EXPECT_EQ(turns->front().second.kind, "input");
}

// Joining the workspace later resumes the turn as a start in it does: the jobs taken up again at
// the first join do not make the resume be taken, and dropped, while turns are still held.
TEST_F(StationResume, AStationThatJoinsLaterResumesTheCutOffTurn) {
    start();
    ASSERT_TRUE(session_running());
    testing::join_workspace(station.data());
    ASSERT_TRUE(testing::eventually([&] { return resume_completed(); }, 120s)) << "no resume turn completed";
    EXPECT_TRUE(testing::eventually([&] { return !session_running(); }, 30s));
}

TEST_F(StationResume, AnIdleSessionIsArchivedAtStart) {
    // Idle since the epoch, far beyond the configured days; the cut-off session is running and stays.
    const store::SessionRow idle{.key = "tovik:idle-1", .connect = "tovik", .runtime = "claude", .profile = "e2e",
                                 .workspace = home.work.string(), .token = "idle-token", .created_at = 1,
                                 .last_active_at = 1};
    ASSERT_TRUE(store->insert_session(idle));
    start();

    auto archived_by = [&](const char* key) -> std::optional<std::string> {
        auto row = store->get_session(key);
        if (!row || !*row) return std::nullopt;
        return (*row)->archived_by;
    };
    ASSERT_TRUE(testing::eventually([&] { return archived_by("tovik:idle-1").has_value(); }, 30s));
    EXPECT_EQ(archived_by("tovik:idle-1"), "auto");
    EXPECT_EQ(archived_by(kKey), std::nullopt);
}

}  // namespace
}  // namespace orvane
