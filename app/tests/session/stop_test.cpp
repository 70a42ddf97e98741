// The session actor's commands around turns: stop, warm, evict, suspend, release and the
// runtime session ending by itself.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace orvane::session::testing {
namespace {

using K = runtime::TurnOutcome;

bool armed(SessionActor& a) {
    return a.st([](ActorState& s) { return s.waiting.has_value(); });
}

class LifeTest : public ActorTest {
protected:
    std::vector<std::string> posted() {
        auto out = notices(slack_thread);
        for (auto& n : notices(tovik_thread)) out.push_back(n);
        return out;
    }
    void run(Reply (SessionActor::*command)()) {
        (void)((*actor).*command)();
        quiet();
    }
    // A turn in flight whose runtime session is not open, as a hand-over leaves it.
    void turn_without_runtime() {
        HandedSession h;
        h.key = kKey;
        h.agent = nullptr;
        h.turn = HandedTurn{"t-handed", false, {}, std::nullopt, std::nullopt};
        actor->adopt(h);
    }
};

TEST_F(LifeTest, StopAbortsABusyTurnAndLeavesTheNoticeToItsEnd) {
    say(slack_thread, "U1", "do it");
    run_kick();
    run(&SessionActor::stop);
    EXPECT_EQ(rt()->aborts(), 1);
    EXPECT_TRUE(actor->st([](ActorState& s) { return s.stop_requested; }));
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(deps->jobs_stopped, 0);

    end(K::aborted());
    EXPECT_EQ(posted(), (std::vector<std::string>{std::string(kStoppedNotice)}));
}

TEST_F(LifeTest, StopWithATurnOnAnIdleRuntimeOrWithNothingToStopChangesNothing) {
    for (bool with_turn : {true, false}) {
        SCOPED_TRACE(with_turn ? "turn, runtime not open" : "no turn, no wait");
        if (with_turn) turn_without_runtime();
        run(&SessionActor::stop);
        EXPECT_EQ(actor->st([](ActorState& s) { return s.turn.has_value(); }), with_turn);
        EXPECT_FALSE(actor->st([](ActorState& s) { return s.stop_requested; }));
        EXPECT_TRUE(posted().empty());
        EXPECT_EQ(deps->jobs_stopped, 0);
        actor->st([](ActorState& s) { s.turn.reset(); });
    }
}

TEST_F(LifeTest, StopEndsAWaitRecordedBeforeARestart) {
    ok(store().start_turn_for("t1", kKey, "input", {}));
    ok(store().end_turn("t1", "completed", std::nullopt, std::string("waiting"), 60));
    run(&SessionActor::stop);
    EXPECT_EQ(deps->jobs_stopped, 1);
    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "aborted");
    EXPECT_EQ(rows[0].detail, "other: stopped while waiting");
    EXPECT_EQ(rows[0].declared, "");
    EXPECT_EQ(posted(), (std::vector<std::string>{std::string(kStoppedNotice)}));
}

TEST_F(LifeTest, StopEndsAnArmedWaitAndTheIdleRuntime) {
    run(&SessionActor::warm);
    ASSERT_TRUE(actor->agent());
    actor->wait_ms(60, 60'000);
    actor->st([](ActorState& s) { s.nudges = 2; });
    run(&SessionActor::stop);
    EXPECT_FALSE(armed(*actor));
    EXPECT_FALSE(actor->agent());
    EXPECT_TRUE(rt()->disposed());
    EXPECT_EQ(actor->st([](ActorState& s) { return s.nudges; }), 0u);
    EXPECT_EQ(deps->jobs_stopped, 1);
    EXPECT_EQ(posted(), (std::vector<std::string>{std::string(kStoppedNotice)}));
}

TEST_F(LifeTest, WarmOpensTheRuntimeOnceAndNotWhileHeldOrHanded) {
    deps->hold = true;
    run(&SessionActor::warm);
    EXPECT_TRUE(driver->opens().empty());
    deps->hold = false;
    run(&SessionActor::warm);
    run(&SessionActor::warm);
    EXPECT_EQ(driver->opens().size(), 1u);
    EXPECT_EQ(deps->idles, 1);
    EXPECT_EQ(actor->process_state(), "warm");
}

TEST_F(LifeTest, EvictEndsOnlyAnIdleRuntime) {
    run(&SessionActor::warm);
    actor->wait_ms(60, 60'000);
    run(&SessionActor::evict);
    EXPECT_FALSE(rt()->disposed()) << "a wait is armed";
    actor->st([](ActorState& s) { s.waiting.reset(); });
    run(&SessionActor::evict);
    EXPECT_TRUE(rt()->disposed());
    EXPECT_EQ(actor->process_state(), "cold");

    say(slack_thread, "U1", "go");
    run_kick();
    run(&SessionActor::evict);
    EXPECT_FALSE(rt()->disposed()) << "a turn runs";
}

TEST_F(LifeTest, SuspendClosesTheTurnAndDecidesWhetherToResume) {
    struct Case {
        const char* name;
        std::optional<Declared> declared;
        bool running;
    };
    for (auto c : {Case{"all done", Declared::all_done(), false}, Case{"needs a person", Declared::need_help(), false},
                   Case{"waiting", Declared::waiting(30), true}, Case{"nothing declared", std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        say(slack_thread, "U1", "work");
        run_kick();
        if (c.declared) actor->declare(*c.declared);
        run(&SessionActor::suspend);
        EXPECT_TRUE(rt()->disposed());
        EXPECT_FALSE(actor->agent());
        EXPECT_EQ(actor->process_state(), "cold");
        EXPECT_EQ(running_row(), c.running);
        auto last = turns().back();
        EXPECT_EQ(last.outcome, "aborted");
        EXPECT_EQ(last.detail, "other: the station left its workspace");
        EXPECT_EQ(last.declared.empty(), !c.declared);
    }
}

TEST_F(LifeTest, SuspendOfABusyRuntimeWithoutATurnResumes) {
    run(&SessionActor::warm);
    rt()->start_by_itself();
    (void)actor->suspend();  // runs before the pump tells of the turn
    quiet();
    EXPECT_TRUE(rt()->disposed());
    EXPECT_TRUE(running_row());
    EXPECT_TRUE(turns().empty());
}

TEST_F(LifeTest, SuspendGivesSteeredMessagesBackAndKeepsWaitAndNotices) {
    say(slack_thread, "U1", "first");
    run_kick();
    say(slack_thread, "U1", "second");
    run_kick();
    ASSERT_EQ(rt()->steers().size(), 1u);
    ASSERT_EQ(pending(), 0u);
    actor->st([](ActorState& s) { s.notices.push_back("note"); });
    run(&SessionActor::suspend);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.notices; }), (std::vector<std::string>{"note"}));
    EXPECT_TRUE(actor->st([](ActorState& s) { return s.steered.empty(); }));
}

TEST_F(LifeTest, SuspendWithNothingOpenDoesNothing) {
    run(&SessionActor::suspend);
    EXPECT_FALSE(running_row());
    EXPECT_TRUE(turns().empty());
}

TEST_F(LifeTest, ReleaseEndsAWaitThatFellDueWhileHeldAndLeavesOneNotDue) {
    deps->hold = true;
    actor->wait_ms(30, 60'000);
    auto gen = actor->st([](ActorState& s) { return *s.waiting; });
    run(&SessionActor::release);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.waiting; }), gen) << "not due yet";

    actor->st([](ActorState& s) { s.wait_until = store::now_ms() - 1; });
    deps->hold = false;
    run(&SessionActor::release);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"nudge"}));
    ASSERT_TRUE(rt());
    EXPECT_EQ(rt()->prompts(), (std::vector<std::string>{wait_over_prompt(30)}));
}

TEST_F(LifeTest, ReleaseTakesUpHeldMessagesAndNotices) {
    deps->hold = true;
    say(slack_thread, "U1", "while held");
    (void)actor->notify("a job ended");
    quiet();
    EXPECT_TRUE(turns().empty());
    deps->hold = false;
    run(&SessionActor::release);
    ASSERT_TRUE(rt());
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(actor->st([](ActorState& s) { return s.notices.empty(); }));
}

TEST_F(LifeTest, RuntimeClosedDropsOnlyTheCurrentRuntime) {
    run(&SessionActor::warm);
    auto gen = actor->st([](ActorState& s) { return s.agent_gen; });
    (void)actor->runtime_closed("exited", gen + 1);
    quiet();
    EXPECT_TRUE(actor->agent());
    (void)actor->runtime_closed("exited", gen);
    quiet();
    EXPECT_FALSE(actor->agent());
    EXPECT_FALSE(rt()->disposed()) << "dropped, not disposed";
}

TEST_F(LifeTest, ARuntimeThatExitsByItselfIsForgotten) {
    for (bool mid_turn : {false, true}) {
        SCOPED_TRACE(mid_turn ? "during a turn" : "while warm");
        if (mid_turn) {
            say(slack_thread, "U1", "work");
            run_kick();
        } else {
            run(&SessionActor::warm);
        }
        rt()->exit("killed by signal 9");
        quiet();
        EXPECT_FALSE(actor->agent());
        EXPECT_EQ(actor->process_state(), "cold") << "no longer counted as warm";
        EXPECT_FALSE(rt()->disposed()) << "dropped, not disposed";
        if (mid_turn) {
            EXPECT_EQ(turns().back().outcome, "failed");
            EXPECT_EQ(turns().back().detail, "exited: killed by signal 9 during the turn");
        }
    }
    // The next input opens a new runtime at once.
    const auto opened = driver->opens().size();
    say(slack_thread, "U1", "again");
    run_kick();
    EXPECT_EQ(driver->opens().size(), opened + 1);
    EXPECT_EQ(rt()->prompts().size(), 1u);
}

TEST_F(LifeTest, CloseEndsTheRuntimeAndLaterCommandsDoNotRun) {
    run(&SessionActor::warm);
    orvane::testing::run_async(io, [&](boost::asio::io_context&) -> boost::asio::awaitable<void> { co_await actor->close(); });
    EXPECT_TRUE(rt()->disposed());
    say(slack_thread, "U1", "after close");
    run_kick();
    EXPECT_TRUE(turns().empty());
    EXPECT_TRUE(actor->settled());
}

}  // namespace
}  // namespace orvane::session::testing
