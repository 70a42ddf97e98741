// How the session actor ends turns: the row, nudges, waits, the failure notices, the one Claude
// authentication retry, the move off a spent profile; and the agent's declarations, waits,
// notices and the threads' status line.
#include <gtest/gtest.h>

#include "chat/status.hpp"
#include "session_fixture.hpp"

namespace orvane::session::testing {
namespace {

using K = runtime::TurnOutcome;
using runtime::FailureClass;

// Starts one input turn from a person in the Slack thread.
class TurnTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        say(slack_thread, "U1", "do the thing");
        run_kick();
        ASSERT_EQ(turns().size(), 1u);
    }
};

TEST_F(TurnTest, ACompletedTurnRecordsItsDeclaredEnding) {
    struct Case {
        std::optional<Declared> declared;
        std::string word;
        std::int64_t wait;
    };
    for (auto& c : {Case{Declared::all_done(), "all_done", 0}, Case{Declared::need_help(), "need_help", 0},
                    Case{Declared::waiting(600), "waiting", 600}}) {
        SCOPED_TRACE(c.word);
        if (turns().back().outcome != "") {
            say(slack_thread, "U1", "again");
            run_kick();
        }
        auto idles = deps->idles;
        actor->declare(*c.declared);
        end(K::completed());
        auto row = turns().back();
        EXPECT_EQ(row.outcome, "completed");
        EXPECT_EQ(row.declared, c.word);
        EXPECT_EQ(row.wait, c.wait);
        EXPECT_EQ(deps->idles, idles + 1) << "the hub is told the session is idle";
        EXPECT_FALSE(running_row());
        EXPECT_EQ(turns().size(), rt()->prompts().size()) << "no nudge";
        bool waits = c.declared->kind == Declared::Kind::waiting;
        auto [armed, seconds, left] = actor->st([](ActorState& s) {
            return std::tuple{s.waiting.has_value(), s.waiting_seconds, s.wait_until - store::now_ms()};
        });
        EXPECT_EQ(armed, waits);
        if (waits) {
            EXPECT_EQ(seconds, 600u);
            EXPECT_GT(left, 590'000);
            EXPECT_LE(left, 600'000);
            EXPECT_EQ(actor->idle_ms(store::now_ms()), std::nullopt) << "a waiting session is not idle";
            EXPECT_TRUE(actor->holds_state());
        } else {
            EXPECT_TRUE(actor->idle_ms(store::now_ms()).has_value());
        }
    }
}

TEST_F(ActorTest, TurnsWithoutAStateAreNudgedUpToTheLimit) {
    for (std::uint32_t limit : {3u, 0u}) {
        SCOPED_TRACE(limit);
        deps->nudges = limit;
        auto before = turns().size();
        say(slack_thread, "U1", "go");
        run_kick();
        for (std::uint32_t i = 0; i <= limit; ++i) end(K::completed());
        auto rows = turns();
        ASSERT_EQ(rows.size(), before + 1 + limit);
        for (std::uint32_t i = 0; i < limit; ++i) EXPECT_EQ(rows[before + 1 + i].kind, "nudge");
        auto prompts = rt()->prompts();
        if (limit) {
            EXPECT_EQ(prompts.back(), std::string(kNudgePrompt));
        }
        EXPECT_EQ(notices(slack_thread).back(), "⚠️ 这一轮没有给出结果就停了，回复可继续");
        EXPECT_EQ(actor->st([](ActorState& s) { return s.nudges; }), 0u) << "the count starts again";
    }
    EXPECT_EQ(notices(slack_thread).size(), 2u);
}

TEST_F(TurnTest, FailuresAreToldWithTheirNotice) {
    deps->nudges = 3;
    struct Case {
        FailureClass why;
        std::string detail;
        std::string notice;
    };
    for (auto& c : {Case{FailureClass::model, "model: bad request", "⚠️ 这一轮出错：bad request"},
                    Case{FailureClass::exited, "exited: killed", "⚠️ agent 进程意外退出，回复可恢复：killed"},
                    Case{FailureClass::rate_limit, "rate_limit: slow down",
                         "⚠️ 触发额度或限流，换个账号或模型会接着做，稍后回复也可继续：slow down"}}) {
        SCOPED_TRACE(c.detail);
        if (turns().back().outcome != "") {
            say(slack_thread, "U1", "again");
            run_kick();
        }
        end(K::failed(c.detail.substr(c.detail.find(": ") + 2), c.why));
        EXPECT_EQ(turns().back().outcome, "failed");
        EXPECT_EQ(turns().back().detail, c.detail);
        EXPECT_EQ(notices(slack_thread).back(), c.notice);
        EXPECT_EQ(rt()->prompts().size(), turns().size()) << "no nudge after a failure";
    }
}

TEST_F(TurnTest, AnInterruptedTurnIsToldOnlyWhenAStopWasAsked) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        if (turns().back().outcome != "") {
            say(slack_thread, "U1", "again");
            run_kick();
        }
        actor->st([&](ActorState& s) {
            s.stop_requested = asked;
            return 0;
        });
        end(K::aborted());
        EXPECT_EQ(turns().back().outcome, "aborted");
        EXPECT_EQ(notices(slack_thread), asked ? std::vector<std::string>{"已停止当前任务"} : std::vector<std::string>{});
        EXPECT_EQ(rt()->prompts().size(), turns().size()) << "no nudge";
        EXPECT_FALSE(actor->st([](ActorState& s) { return s.stop_requested; })) << "the stop is consumed";
    }
}

TEST_F(TurnTest, AnAuthenticationFailureOfClaudeIsRetriedOnceInANewProcess) {
    auto first = rt();
    end(K::failed("invalid x-api-key", FailureClass::auth));
    EXPECT_TRUE(first->disposed());
    ASSERT_EQ(driver->sessions().size(), 2u);
    auto rows = turns();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].detail, "auth: invalid x-api-key");
    EXPECT_EQ(rows[1].kind, "auth_retry");
    EXPECT_EQ(rows[1].person, "slack:c1:U1");
    EXPECT_EQ(rows[1].thread, slack_thread);
    EXPECT_EQ(rt()->prompts(), (std::vector<std::string>{std::string(kAuthRetryPrompt)}));
    EXPECT_TRUE(notices(slack_thread).empty());

    // The retry fails the same way: told, not retried again.
    end(K::failed("invalid x-api-key", FailureClass::auth));
    EXPECT_EQ(turns().size(), 2u);
    EXPECT_EQ(driver->sessions().size(), 2u);
    EXPECT_EQ(notices(slack_thread), (std::vector<std::string>{"⚠️ 认证失败，需要管理员检查账号：invalid x-api-key"}));
}

class CodexTurnTest : public TurnTest {
protected:
    RuntimeKind runtime_kind() override { return RuntimeKind::codex; }
};

TEST_F(CodexTurnTest, AnAuthenticationFailureOfCodexIsToldAtOnce) {
    end(K::failed("401 Unauthorized", FailureClass::auth));
    EXPECT_EQ(turns().size(), 1u);
    EXPECT_EQ(driver->sessions().size(), 1u);
    EXPECT_EQ(notices(slack_thread), (std::vector<std::string>{"⚠️ 认证失败，需要管理员检查账号：401 Unauthorized"}));
}

TEST_F(TurnTest, ASpentProfileMovesTheSessionAndGoesOn) {
    deps->spent = std::optional<std::pair<std::string, std::string>>{{"p1", "p2"}};
    auto first = rt();
    deps->profile = std::make_shared<config::Profile>(*deps->profile);
    deps->profile->id = "p2";
    end(K::failed("usage limit reached", FailureClass::rate_limit));
    EXPECT_TRUE(first->disposed());
    auto rows = turns();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].detail, "rate_limit: usage limit reached");
    EXPECT_EQ(rows[1].kind, "resume");
    EXPECT_EQ(rows[1].profile, "p2");
    EXPECT_EQ(rt()->prompts(), (std::vector<std::string>{std::string(kAllowancePrompt)}));
    EXPECT_TRUE(notices(slack_thread).empty());

    // With messages waiting, the move takes them up instead.
    say(slack_thread, "U1", "still there?");
    rt()->take_steers(false);
    run_kick();
    end(K::failed("usage limit reached", FailureClass::rate_limit));
    EXPECT_EQ(turns().back().kind, "input");
    EXPECT_TRUE(has(rt()->prompts().back(), "still there?"));
    EXPECT_EQ(deps->spends, 2);
}

TEST_F(TurnTest, AFailedMoveOffASpentProfileTellsTheLimit) {
    deps->spent = std::unexpected(Error("the pool is empty"));
    end(K::failed("usage limit reached", FailureClass::rate_limit));
    EXPECT_EQ(turns().size(), 1u);
    EXPECT_EQ(notices(slack_thread).size(), 1u);
}

TEST_F(TurnTest, EventsOfAnOlderRuntimeSessionChangeNothing) {
    auto old = rt();
    auto gen = actor->st([](ActorState& s) { return s.agent_gen; });
    // A newer runtime session replaces the old one.
    actor->st([](ActorState& s) {
        s.agent = nullptr;
        return 0;
    });
    actor->declare(Declared::all_done());
    (void)actor->on_turn_ended(gen, K::completed());
    quiet();
    EXPECT_EQ(turns().back().outcome, "");
    EXPECT_EQ(actor->process_state(), "running");
    (void)old;
}

TEST_F(TurnTest, ATurnTheRuntimeStartsByItselfGetsARow) {
    actor->declare(Declared::all_done());
    end(K::completed());
    rt()->start_by_itself();
    quiet();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].kind, "input");
    EXPECT_EQ(rows[1].outcome, "");
    EXPECT_EQ(rows[1].person, "slack:c1:U1") << "the store takes the person of the previous turn";
}

TEST_F(TurnTest, RecordersWriteToTheTurnInFlightOnly) {
    actor->need("approve the plan");
    actor->wait_for("CI");
    actor->about(store::TurnAbout{slack_thread, 1, "1700000001.100001"});
    auto summary = ok(store().last_turn(kKey));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->need, "approve the plan");
    EXPECT_EQ(summary->wait_for, "CI");
    ASSERT_TRUE(summary->about);
    EXPECT_EQ(summary->about->seq, 1);
    actor->about(std::nullopt);
    EXPECT_FALSE(ok(store().last_turn(kKey))->about);

    actor->declare(Declared::all_done());
    end(K::completed());
    actor->need("too late");
    actor->declare(Declared::need_help());
    EXPECT_EQ(ok(store().last_turn(kKey))->need, "approve the plan");
    say(slack_thread, "U1", "next");
    run_kick();
    EXPECT_FALSE(actor->st([](ActorState& s) { return s.turn->declared.has_value(); }))
        << "a declaration without a turn is not inherited";
}

TEST_F(TurnTest, OfTwoWaitsOnlyTheSecondActs) {
    actor->declare(Declared::all_done());
    end(K::completed());
    actor->wait_ms(5, 30'000);
    actor->wait_ms(90, 0);
    quiet();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].kind, "nudge");
    EXPECT_EQ(rt()->prompts().back(), wait_over_prompt(90));
    EXPECT_TRUE(has(wait_over_prompt(90), "(90 seconds)"));
    EXPECT_FALSE(actor->st([](ActorState& s) { return s.waiting.has_value(); })) << "the turn ended the wait";

    // The first timer, stale now, finds another generation.
    (void)actor->wait_over(1, 5);
    quiet();
    EXPECT_EQ(turns().size(), 2u);
}

TEST_F(TurnTest, AWaitDueWhileHeldStaysArmed) {
    actor->declare(Declared::all_done());
    end(K::completed());
    deps->hold = true;
    actor->wait_ms(7, 0);
    quiet();
    EXPECT_EQ(turns().size(), 1u);
    EXPECT_TRUE(actor->st([](ActorState& s) { return s.waiting.has_value(); }));
}

TEST_F(TurnTest, AWaitReArmsWhileAWatchedJobRuns) {
    actor->declare(Declared::all_done());
    end(K::completed());
    struct Case {
        bool watch;
        bool rearmed;
    };
    for (auto c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.watch);
        store::JobRow job;
        job.id = c.watch ? "j2" : "j1";
        job.session = kKey;
        job.name = "build";
        job.command = "make";
        job.cwd = "/w";
        job.token = "token-" + job.id;
        job.state = "running";
        job.log = "/w/log";
        job.watch = c.watch;
        job.started_at = 1;
        ok(store().insert_job(job));
        auto before = turns().size();
        if (!c.watch) {
            // The unwatched job does not count: the wait ends in a nudge.
            actor->wait_ms(3, 0);
            quiet();
            EXPECT_EQ(turns().size(), before + 1);
            actor->declare(Declared::all_done());
            end(K::completed());
            continue;
        }
        actor->wait_ms(3, 0);
        quiet();
        EXPECT_EQ(turns().size(), before);
        auto [gen, seconds, left] = actor->st([](ActorState& s) {
            return std::tuple{s.waiting.value_or(0), s.waiting_seconds, s.wait_until - store::now_ms()};
        });
        EXPECT_GT(gen, 0u);
        EXPECT_EQ(seconds, 3u);
        EXPECT_GT(left, 2'000);
    }
}

TEST_F(ActorTest, NoticesShareOneTimestampAndStartAJobTurn) {
    actor->st([](ActorState& s) {
        s.notices = {"job a finished", "job b failed"};
        return 0;
    });
    auto framed = actor->take_notices();
    ASSERT_TRUE(framed);
    auto first = framed->find("ts=\"");
    auto ts = framed->substr(first + 4, framed->find('"', first + 4) - first - 4);
    EXPECT_EQ(*framed, "<message via=\"tovik\" from=\"tovik\" ts=\"" + ts + "\">\njob a finished\n</message>\n" +
                           "<message via=\"tovik\" from=\"tovik\" ts=\"" + ts + "\">\njob b failed\n</message>");
    EXPECT_FALSE(actor->take_notices());

    (void)actor->notify("job c finished");
    quiet();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"job"}));
    ASSERT_EQ(rt()->prompts().size(), 1u);
    EXPECT_TRUE(has(rt()->prompts()[0], "\njob c finished\n</message>"));
}

TEST_F(TurnTest, ANoticeIsSteeredIntoTheRunningTurnOrPutBackFirst) {
    (void)actor->notify("first notice");
    quiet();
    ASSERT_EQ(rt()->steers().size(), 1u);
    EXPECT_TRUE(has(rt()->steers()[0], "first notice"));

    rt()->take_steers(false);
    (void)actor->notify("second notice");
    quiet();
    actor->st([](ActorState& s) {
        s.notices.push_back("third notice");
        return 0;
    });
    EXPECT_EQ(actor->st([](ActorState& s) { return s.notices; }),
              (std::vector<std::string>{"second notice", "third notice"}));
    EXPECT_TRUE(actor->holds_state());

    // The turn's end delivers them in a job turn, in order, each framed once.
    actor->declare(Declared::all_done());
    end(K::completed());
    EXPECT_EQ(turns().back().kind, "job");
    auto prompt = rt()->prompts().back();
    EXPECT_LT(prompt.find("second notice"), prompt.find("third notice"));
    int framed = 0;
    for (auto at = prompt.find("<message "); at != std::string::npos; at = prompt.find("<message ", at + 1)) ++framed;
    EXPECT_EQ(framed, 2) << prompt;
}

TEST_F(TurnTest, TheStatusLineFollowsTheRunningTools) {
    using E = runtime::LiveEvent;
    auto tool = [](std::string id, std::string name) {
        return E{E::Start{std::move(id), runtime::LiveStepKind::tool, std::move(name), std::nullopt, std::nullopt,
                          std::nullopt}};
    };
    rt()->live(tool("s1", "Bash"));
    rt()->live(tool("s2", "WebSearch"));
    rt()->live(E{E::Delta{"s2", runtime::LiveField::input, "{}"}});
    rt()->live(E{E::End{"s2"}});
    quiet();
    auto shown = slack->statuses();
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], "1.0 1700000001.100001 " + std::string(chat::status::tool_status("WebSearch")));
    EXPECT_EQ(shown.back(), "1.0 1700000001.100001 " + std::string(chat::status::tool_status("Bash")))
        << "the earlier tool shows when the later one ended";
    rt()->live(E{E::End{"s1"}});
    quiet();
    EXPECT_EQ(slack->statuses().back(), "1.0 1700000001.100001 正在思考…");

    // The turn's end clears the status and forgets the threads.
    end(K::completed());
    EXPECT_EQ(slack->statuses().back(), "1.0 1700000001.100001 ");
    EXPECT_TRUE(actor->st([](ActorState& s) { return s.working_for.empty() && s.running_tools.empty(); }));
}

TEST_F(ActorTest, WorkingThreadsKeepTheLatestMessageAndSkipTheBuiltInChat) {
    say(slack_thread, "U1", "one");
    say(slack_thread, "U1", "two");
    say(tovik_thread, "u-7", "three");
    run_kick();
    auto working = actor->st([](ActorState& s) { return s.working_for; });
    ASSERT_EQ(working.size(), 1u);
    EXPECT_EQ(working[0].connect, "c1");
    EXPECT_EQ(working[0].ts, "1700000001.100002");
}

}  // namespace
}  // namespace orvane::session::testing
