// The session actor takes up chat input: the kick that starts or steers a turn, the composed
// prompt, the runtime session it opens and the failures of opening and prompting.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.hpp"
#include "log_capture.hpp"
#include "migrations.hpp"
#include "session_fixture.hpp"

namespace orvane::session::testing {
namespace {

using K = runtime::TurnOutcome;

TEST_F(ActorTest, AKickStartsAnInputTurnForThePersonWhoWrote) {
    say(slack_thread, "U1", "please check the build");
    run_kick();

    ASSERT_TRUE(rt());
    auto prompts = rt()->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(has(prompts[0], "please check the build")) << prompts[0];
    EXPECT_TRUE(has(prompts[0], "Ann")) << "the person's name from the chat";

    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "input");
    EXPECT_EQ(rows[0].outcome, "");
    EXPECT_EQ(rows[0].person, "slack:c1:U1");
    EXPECT_EQ(rows[0].thread, slack_thread);
    EXPECT_EQ(rows[0].profile, "p1");
    EXPECT_TRUE(running_row());
    EXPECT_EQ(actor->process_state(), "running");
    EXPECT_EQ(pending(), 0u) << "the messages were marked delivered";
    EXPECT_EQ(ok(store().get_session(kKey))->runtime_session_id, "rt-1");
    EXPECT_EQ(slack->statuses(), (std::vector<std::string>{"1.0 1700000001.100001 正在思考…"}));

    auto opens = driver->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].cwd, dir.path().string());
    EXPECT_EQ(opens[0].route, kKey);
    EXPECT_EQ(opens[0].mcp_token, "secret-token");
    EXPECT_EQ(opens[0].mcp_url, "http://127.0.0.1:9/mcp");
    EXPECT_FALSE(opens[0].resume);
    EXPECT_TRUE(has(opens[0].instructions, "/agents/MEMORY.md"));
}

TEST_F(ActorTest, TheRuntimeOpensWhileThePromptWaitsForNames) {
    slack->hold_names();
    say(slack_thread, "U1", "please check the build");
    (void)actor->kick();
    run_until([&] { return slack->names_waiting() == 1; });
    EXPECT_EQ(driver->opens().size(), 1u) << "opened before the name came";
    ASSERT_TRUE(rt());
    EXPECT_TRUE(rt()->prompts().empty()) << "the prompt waits for the name it shows";
    slack->release_names();
    quiet();
    ASSERT_EQ(rt()->prompts().size(), 1u);
    EXPECT_TRUE(has(rt()->prompts()[0], "Ann"));
    EXPECT_EQ(driver->opens().size(), 1u);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(ActorTest, TheTurnIsForTheFirstPersonAsTheirChatNamesThem) {
    struct Case {
        const char* name;
        bool tovik;
        store::AuthorKind first;
        std::string person;
    };
    for (auto c : {Case{"built-in chat", true, store::AuthorKind::Person, "u-7"},
                   Case{"slack", false, store::AuthorKind::Person, "slack:c1:u-7"},
                   Case{"an agent first, then a person", false, store::AuthorKind::Agent, "slack:c1:u-7"}}) {
        SCOPED_TRACE(c.name);
        auto thread = c.tovik ? tovik_thread : slack_thread;
        if (c.first == store::AuthorKind::Agent) say(thread, "other:session", "from a bot", store::AuthorKind::Agent);
        say(thread, "u-7", "hello");
        run_kick();
        auto rows = turns();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().person, c.person);
        EXPECT_EQ(rows.back().thread, thread);
        actor->declare(Declared::all_done());
        end(K::completed());
    }
}

TEST_F(ActorTest, OnlyAnAgentWritingGivesATurnForNobody) {
    say(slack_thread, "other:session", "a note from another agent", store::AuthorKind::Agent);
    run_kick();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].person, "");
    EXPECT_EQ(rows[0].thread, 0);
}

TEST_F(ActorTest, AKickDoesNothingWhileHeldOrWithNothingPending) {
    EXPECT_EQ(actor->process_state(), "cold");
    auto reply = actor->kick();
    EXPECT_FALSE(actor->settled()) << "queued, not yet run";
    quiet();
    EXPECT_TRUE(reply.try_recv()) << "the caller's reply completed";
    EXPECT_TRUE(driver->opens().empty());

    deps->hold = true;
    say(slack_thread, "U1", "wait for me");
    run_kick();
    EXPECT_TRUE(driver->opens().empty());
    EXPECT_EQ(pending(), 1u);
    EXPECT_TRUE(turns().empty());

    deps->hold = false;
    run_kick();
    EXPECT_EQ(turns().size(), 1u);
    // A turn runs, nothing is pending: the next kick steers nothing.
    run_kick();
    EXPECT_TRUE(rt()->steers().empty());
    EXPECT_TRUE(rt()->refused_steers().empty());
}

TEST_F(ActorTest, MessagesDuringATurnAreSteeredOrLeftPending) {
    say(slack_thread, "U1", "first");
    run_kick();

    say(slack_thread, "U1", "second");
    run_kick();
    ASSERT_EQ(rt()->steers().size(), 1u);
    EXPECT_TRUE(has(rt()->steers()[0], "second"));
    EXPECT_EQ(rt()->backgrounded(), 1);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.steered.size(); }), 1u);
    EXPECT_EQ(turns().size(), 1u) << "steering begins no turn";

    rt()->take_steers(false);
    say(slack_thread, "U1", "third");
    run_kick();
    EXPECT_EQ(rt()->refused_steers().size(), 1u);
    EXPECT_EQ(pending(), 1u) << "a refused steer leaves the message pending";

    // The turn's end takes it up at once in a new input turn.
    end(K::completed());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"input", "input"}));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.steered.size(); }), 0u) << "a new turn empties steered";
    EXPECT_EQ(deps->idles, 0);
}

TEST_F(ActorTest, WhatArrivesAsATurnEndsWaitsForThatEndAndStartsNoTurnOverIt) {
    struct Case {
        const char* name;
        // Brings in something for the agent while the runtime ends its turn.
        std::function<void()> arrive;
        std::string kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a message whose author's name comes slowly",
         [&] {
             slack->hold_names();
             say(slack_thread, "U2", "one more thing");
             (void)actor->kick();
             run_until([&] { return slack->names_waiting() == 1; });
             rt()->end(K::completed());
             io.restart();
             io.poll();  // the turn's end is queued behind the kick
             slack->release_names();
         },
         "input", "one more thing"},
        {"a notice queued before the turn's end",
         [&] {
             rt()->end(K::completed());
             (void)actor->notify("job 7 ended");
         },
         "job", "job 7 ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        say(slack_thread, "U1", "start");
        run_kick();
        const auto before = turns().size();
        const auto prompted = rt()->prompts().size();
        actor->declare(Declared::need_help());
        c.arrive();
        quiet();

        auto rows = turns();
        ASSERT_EQ(rows.size(), before + 1);
        EXPECT_EQ(rows[before - 1].outcome, "completed");
        EXPECT_EQ(rows[before - 1].declared, "need_help") << "the first turn ended as it said";
        EXPECT_EQ(rows[before].kind, c.kind);
        EXPECT_EQ(rows[before].outcome, "") << "the next turn runs";
        ASSERT_EQ(rt()->prompts().size(), prompted + 1);
        EXPECT_TRUE(has(rt()->prompts().back(), c.text)) << rt()->prompts().back();
        EXPECT_TRUE(rt()->steers().empty());
        EXPECT_EQ(pending(), 0u);

        // The second turn ends as it says: no nudge follows.
        actor->declare(Declared::all_done());
        end(K::completed());
        rows = turns();
        ASSERT_EQ(rows.size(), before + 1);
        EXPECT_EQ(rows.back().declared, "all_done");
    }
}

TEST_F(ActorTest, InputThatCouldNotBeGivenStaysPendingForTheNextStart) {
    struct Case {
        const char* name;
        std::function<void()> break_start;
    };
    const std::vector<Case> cases = {
        {"the runtime would not open", [&] { driver->refuse_opens(1); }},
        {"the prompt was refused twice",
         [&] {
             (void)actor->evict();  // the next start opens the runtimes that refuse
             quiet();
             driver->refuse_first_prompts(2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_start();
        say(slack_thread, "U1", "are you there");
        run_kick();
        EXPECT_TRUE(has(notices(slack_thread).back(), "⚠️ 无法启动 agent：")) << notices(slack_thread).back();
        EXPECT_EQ(pending(), 1u) << "not marked delivered";

        say(slack_thread, "U1", "hello?");
        run_kick();
        EXPECT_EQ(pending(), 0u);
        auto prompt = rt()->prompts().back();
        EXPECT_TRUE(has(prompt, "are you there")) << prompt;
        EXPECT_TRUE(has(prompt, "hello?")) << prompt;
        actor->declare(Declared::all_done());
        end(K::completed());
    }
}

class TerminalActor : public ActorTest {
protected:
    void adjust(store::SessionRow& row) override {
        row.cwd = (dir.path() / "project").string();
        row.runtime_session_id = "gone-conversation";
    }
};

TEST_F(TerminalActor, ThePromptTellsNotesThenTheTerminalThenTheLostHistory) {
    ok(store().set_told_notes(kKey, 3));
    driver->refuse_resume(true);
    say(slack_thread, "U1", "go on here");
    run_kick();

    auto opens = driver->opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].resume, "gone-conversation");
    EXPECT_FALSE(opens[1].resume);
    EXPECT_EQ(opens[1].instructions, "") << "a terminal session keeps its own instructions";
    EXPECT_EQ(opens[1].cwd, (dir.path() / "project").string());

    auto prompts = rt()->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    auto& p = prompts[0];
    auto file = (dir.path() / ".orvane-instructions.md").string();
    auto notes = migrations::untold(3, file);
    ASSERT_TRUE(p.starts_with(notes + "\n\nThis session began in a terminal")) << p;
    auto lost = p.find("Your earlier conversation could not be restored.");
    auto preamble_end = p.find("</orvane-instructions>\n\n");
    auto message = p.find("go on here");
    ASSERT_NE(lost, std::string::npos);
    EXPECT_LT(preamble_end, lost);
    EXPECT_LT(lost, message);
    EXPECT_TRUE(has(notes, "\n- Station instructions and built-in skill wording")) << "notes 4 on";
    EXPECT_FALSE(has(notes, "- After giving advice")) << "notes up to 3 were told";

    EXPECT_EQ(ok(store().told_notes(kKey)), 8);
    auto written = files::read_file(file);
    ASSERT_TRUE(written);
    EXPECT_TRUE(has(*written, "/agents/repos"));
    EXPECT_EQ(ok(store().get_session(kKey))->runtime_session_id, "rt-1");

    // The next turn is told none of it.
    end(K::completed());
    auto next = rt()->prompts();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1], std::string(kNudgePrompt));
}

TEST_F(ActorTest, ARefusedPromptReopensTheRuntimeOnce) {
    driver->refuse_first_prompts(1);
    say(slack_thread, "U1", "hi");
    run_kick();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "") << "the turn runs on the reopened runtime";
    ASSERT_EQ(driver->sessions().size(), 2u);
    EXPECT_TRUE(driver->sessions()[0]->disposed());
    EXPECT_EQ(driver->sessions()[1]->prompts().size(), 1u);
    EXPECT_TRUE(notices(slack_thread).empty());
}

TEST_F(ActorTest, APromptRefusedTwiceFailsTheTurn) {
    driver->refuse_first_prompts(2);
    say(slack_thread, "U1", "hi");
    run_kick();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u) << "one row for both attempts";
    EXPECT_EQ(rows[0].outcome, "failed");
    EXPECT_EQ(rows[0].detail, "other: the runtime refused the prompt");
    EXPECT_FALSE(running_row());
    EXPECT_EQ(notices(slack_thread), (std::vector<std::string>{"⚠️ 无法启动 agent：the runtime refused the prompt"}));
    EXPECT_EQ(slack->posts(), (std::vector<std::string>{"1.0 ⚠️ 无法启动 agent：the runtime refused the prompt"}));
    EXPECT_EQ(actor->process_state(), "warm") << "the reopened runtime stays";
}

TEST_F(ActorTest, ARuntimeThatWillNotOpenIsToldInTheChat) {
    driver->refuse_opens(1);
    say(slack_thread, "U1", "hi");
    run_kick();
    EXPECT_TRUE(turns().empty()) << "no turn was begun";
    EXPECT_FALSE(running_row());
    EXPECT_EQ(notices(slack_thread), (std::vector<std::string>{"⚠️ 无法启动 agent：the runtime would not start"}));
    EXPECT_EQ(slack->statuses().back(), "1.0 1700000001.100001 ") << "the working status was cleared";
    EXPECT_EQ(actor->process_state(), "cold");
}

TEST_F(ActorTest, ARuntimeSessionWhoseIdCannotBeStoredIsEnded) {
    auto db = ok(sqlite::Db::open(db_path));
    ok(db.exec("CREATE TRIGGER no_ids BEFORE UPDATE OF runtime_session_id ON sessions "
               "BEGIN SELECT RAISE(ABORT, 'ids are frozen'); END;"));
    say(slack_thread, "U1", "hi");
    run_kick();
    ASSERT_EQ(driver->sessions().size(), 1u);
    EXPECT_TRUE(driver->sessions()[0]->disposed()) << "no runtime is left running untracked";
    EXPECT_EQ(actor->process_state(), "cold");
    ASSERT_EQ(notices(slack_thread).size(), 1u);
    EXPECT_TRUE(has(notices(slack_thread)[0], "ids are frozen")) << notices(slack_thread)[0];
}

TEST_F(ActorTest, NamesOfOtherAgents) {
    auto other = session_row("tovik:c-0000000001", "tovik");
    other.runtime = "codex";
    other.model = "gpt-5";
    ok(store().insert_session(other));
    ok(store().join_thread(tovik_thread, other.key, "tovik"));
    store::SessionRow slack_agent = other;
    slack_agent.key = "c1:C1:9.0";
    slack_agent.connect = "c1";
    slack_agent.token = "t3";
    ok(store().insert_session(slack_agent));
    ok(store().join_thread(slack_thread, slack_agent.key, "c1"));

    struct Case {
        std::string key;
        std::int64_t thread;
        std::string name;
    };
    for (auto& c : {Case{slack_agent.key, slack_thread, "scout (<@UBOT>)"}, Case{other.key, tovik_thread, "Codex gpt-5"},
                    Case{"deleted:session", slack_thread, "another agent"}}) {
        EXPECT_EQ(SessionActor::agent_name(*deps, c.key, c.thread), c.name) << c.key;
    }
}

TEST_F(ActorTest, AFailingCommandIsLoggedAndTheNextOneRuns) {
    orvane::testing::LogCapture log;
    actor = SessionActor::create(io.get_executor(), kKey, RuntimeKind::claude, std::weak_ptr<SessionDeps>());
    run_kick();
    bool logged = false;
    for (auto& line : log.lines())
        logged |= has(line, "session task failed") && has(line, "the station is shutting down");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(actor->settled());
    run_kick();
    EXPECT_TRUE(actor->settled());
}

}  // namespace
}  // namespace orvane::session::testing
