// A session's state handed to the next binary and taken up there, the records that carry it, the
// resumption of turns cut off by a restart or a change of profile, and the change notes.
#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "migrations.hpp"
#include "session_fixture.hpp"

namespace orvane::session::testing {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HandedRecords, ReadEitherFormAndRefuseWhatIsMissingOrDoubled) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // empty when read
    };
    const Case cases[] = {
        {"object without turn and waiting_ms", R"({"key":"k","runtime":"codex","agent":null,"extra":[1]})", ""},
        {"object without agent", R"({"key":"k","runtime":"claude"})", "missing field `agent`"},
        {"doubled key", R"({"key":"k","runtime":"claude","agent":null,"key":"j"})", "duplicate field `key`"},
        {"unknown runtime", R"({"key":"k","runtime":"other","agent":null})", "other"},
        {"array of 7", R"(["k","claude",{"id":"x"},null,[],["n"],1500])", ""},
        {"array of 6", R"(["k","claude",null,null,[],[]])", "invalid length 6"},
        {"array of 11", R"(["k","claude",null,null,[],[],null,0,0,false,1])", "invalid length 11"},
        {"turn as an array of 5", R"(["k","claude",null,["t",true,[null,"p",3],"waiting",600],[],[],null])", ""},
        {"turn as an array of 4", R"(["k","claude",null,["t",true,{},null],[],[],null])", "invalid length 4"},
        {"working as an array of 3", R"(["k","claude",null,null,[["c","C","1.0"]],[],null])", "invalid length 3"},
        {"working without channel", R"(["k","claude",null,null,[{"connect":"c","thread_ts":"1.0"}],[],null])",
         "missing field `channel`"},
        {"doubled key in a turn", R"({"key":"k","runtime":"claude","agent":null,"turn":{"id":"a","id":"b"}})",
         "duplicate field `id`"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = HandedSession::from_text(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(read) << read.error().full();
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(has(read.error().full(), c.error)) << read.error().full();
        }
    }
}

TEST(HandedRecords, DefaultsOfTheShortForms) {
    auto object = HandedSession::from_text(R"({"key":"k","runtime":"codex","agent":null})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->runtime, RuntimeKind::codex);
    EXPECT_FALSE(object->turn);
    EXPECT_FALSE(object->waiting_ms);
    EXPECT_TRUE(object->working_for.empty());

    auto array = HandedSession::from_text(R"(["k","claude",7,["t",true,[null,"p",3],"waiting",600],
        [["c1","C1","1.0",null]],["n"],1500])");
    ASSERT_TRUE(array) << array.error().full();
    EXPECT_EQ(array->agent, boost::json::value(7));
    EXPECT_EQ(array->turn, (HandedTurn{"t", true, store::TurnFor{std::nullopt, "p", 3}, "waiting", 600}));
    EXPECT_EQ(array->working_for, (std::vector<HandedWorking>{{"c1", "C1", "1.0", std::nullopt}}));
    EXPECT_EQ(array->waiting_ms, 1500);
    EXPECT_EQ(array->waiting_seconds, 0u);
    EXPECT_EQ(array->nudges, 0u);
    EXPECT_FALSE(array->stop_requested);
}

TEST(HandedRecords, DeclaredWordsOfThisAndEarlierBinaries) {
    using D = std::optional<Declared>;
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> wait;
        D want;
    };
    for (auto& c : {Case{"all_done", {}, Declared::all_done()}, Case{"final", {}, Declared::all_done()},
                    Case{"need_help", {}, Declared::need_help()}, Case{"need_human", {}, Declared::need_help()},
                    Case{"need_decision", {}, Declared::need_help()}, Case{"block", {}, Declared::need_help()},
                    Case{"waiting", 600, Declared::waiting(600)}, Case{"waiting", {}, Declared::waiting(0)},
                    Case{"later", {}, D{}}, Case{std::nullopt, {}, D{}}}) {
        SCOPED_TRACE(c.text.value_or("null"));
        EXPECT_EQ(declared_from(c.text, c.wait), c.want);
    }
}

TEST(ChangeNotes, EachUntoldNoteOnceInOrder) {
    EXPECT_EQ(migrations::untold(8, "/w/i.md"), "");
    auto from3 = migrations::untold(3, "/w/i.md");
    EXPECT_TRUE(from3.starts_with("[orvane changed how you work since this session began]\n- Station instructions"))
        << from3;
    EXPECT_FALSE(has(from3, "chat_post automatically attaches"));
    EXPECT_TRUE(has(from3, "\n- Users always have a chat input box"));
    EXPECT_TRUE(from3.ends_with("\nToday's whole instructions, tool parameters included, are in /w/i.md: read them "
                                "when you need the details (your tool list may not show the new parameters; pass "
                                "them anyway)."));
    auto all = migrations::untold(0, "/w/i.md");
    std::size_t lines = 0;
    for (std::size_t at = all.find("\n- "); at != std::string::npos; at = all.find("\n- ", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_TRUE(has(all, "\n- How a turn ends: all_done now needs done"));
}

using K = runtime::TurnOutcome;

class HandOverTest : public ActorTest {
protected:
    std::shared_ptr<SessionActor> next_actor() { return SessionActor::create(io.get_executor(), kKey, RuntimeKind::claude, deps); }
};

TEST_F(HandOverTest, AnOverdueWaitIsHandedAsZeroAndEndsAtOnceWhenAdopted) {
    actor->wait_ms(45, 60'000);
    actor->st([](ActorState& s) { s.wait_until = store::now_ms() - 5'000; });
    auto handed = actor->snapshot(nullptr);
    EXPECT_EQ(handed.waiting_ms, 0);
    EXPECT_EQ(handed.waiting_seconds, 45u);

    actor = next_actor();
    actor->adopt(handed);
    quiet();
    EXPECT_FALSE(actor->st([](ActorState& s) { return s.waiting.has_value(); }));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"nudge"}));
}

TEST_F(HandOverTest, AWaitingTurnRoundTripsThroughTheRecord) {
    say(slack_thread, "U1", "start the build");
    run_kick();
    actor->declare(Declared::waiting(600));
    actor->st([](ActorState& s) {
        s.nudges = 2;
        s.notices = {"one", "two"};
    });
    auto session = rt();
    auto handed = actor->snapshot(boost::json::value("rt-1"));
    EXPECT_FALSE(actor->agent()) << "let go of";
    EXPECT_FALSE(session->disposed()) << "not ended: the next binary owns it";
    ASSERT_TRUE(handed.turn);
    EXPECT_EQ(handed.turn->declared, "waiting");
    EXPECT_EQ(handed.turn->wait, 600u);

    auto text = json::write(handed.to_json());
    EXPECT_TRUE(text.starts_with(R"({"key":"c1:C1:1.0","runtime":"claude","agent":"rt-1","turn":{"id":)")) << text;
    auto back = HandedSession::from_text(text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(json::write(back->to_json()), text);

    say(slack_thread, "U1", "ignored by the handed actor");
    run_kick();
    EXPECT_EQ(turns().size(), 1u) << "a handed actor runs no command";

    actor = next_actor();
    actor->adopt(*back);
    auto turn = actor->st([](ActorState& s) { return s.turn; });
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->declared, Declared::waiting(600));
    EXPECT_EQ(turn->id, handed.turn->id);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.notices; }), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(actor->st([](ActorState& s) { return s.nudges; }), 2u);
    EXPECT_EQ(actor->st([](ActorState& s) { return s.working_for.size(); }), 1u);
}

TEST_F(HandOverTest, AnAdoptedRuntimeSessionEndsItsTurnThroughItsEvents) {
    say(slack_thread, "U1", "work");
    run_kick();
    actor->declare(Declared::all_done());
    auto session = rt();
    auto handed = actor->snapshot(nullptr);
    EXPECT_EQ(handed.turn->declared, "all_done");
    EXPECT_FALSE(handed.turn->wait);

    auto [tx, rx] = queue::channel<runtime::RuntimeEvent>(io.get_executor());
    actor = next_actor();
    actor->adopt(handed, session, std::move(rx));
    tx.send(runtime::RuntimeEvent{runtime::RuntimeEvent::TurnEnded{K::completed()}});
    quiet();
    auto rows = turns();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "completed");
    EXPECT_EQ(rows[0].declared, "all_done");
    EXPECT_FALSE(running_row());
}

TEST_F(HandOverTest, RecoverPromptsWithTheRestartTextAndAnyPendingInput) {
    const std::string restart =
        "The station restarted while you were in the middle of a turn, so that turn was cut off. Check where you "
        "were (files, git state, anything you started), then continue. Post only if people need to know.";
    for (bool with_input : {false, true}) {
        SCOPED_TRACE(with_input ? "pending input" : "nothing pending");
        if (with_input) say(slack_thread, "U1", "are you there?");
        ok(store().update_session("UPDATE sessions SET running = 1 WHERE key = ?1", {sqlite::Value(std::string(kKey))},
                                  kKey));
        (void)actor->recover();
        quiet();
        auto prompt = rt()->prompts().back();
        if (with_input) {
            EXPECT_TRUE(has(prompt, restart + "\n\n")) << prompt;
            EXPECT_TRUE(has(prompt, "are you there?")) << prompt;
        } else {
            EXPECT_TRUE(prompt.ends_with(restart)) << prompt;
        }
        EXPECT_EQ(kinds().back(), "resume");
        EXPECT_EQ(pending(), 0u);
        actor->declare(Declared::all_done());
        end(K::completed());
    }
}

TEST_F(HandOverTest, ATurnCutOffByARestartIsEndedBeforeTheNextBegins) {
    struct Case {
        const char* name;
        std::function<void()> go_on;
        std::string declared;
        std::string next;
    };
    const std::vector<Case> cases = {
        {"recovered after a stop or a crash",
         [&] {
             ok(store().update_session("UPDATE sessions SET running = 1 WHERE key = ?1",
                                       {sqlite::Value(std::string(kKey))}, kKey));
             (void)actor->recover();
             quiet();
         },
         "", "resume"},
        {"handed over without its runtime process",
         [&] {
             HandedSession h;
             h.key = kKey;
             h.agent = nullptr;
             h.turn = HandedTurn{"cut", false, {}, std::string("waiting"), 30};
             actor = next_actor();
             actor->adopt(h);
             say(slack_thread, "U1", "still there?");
             run_kick();
         },
         "waiting", "input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ok(ok(sqlite::Db::open(db_path)).exec("DELETE FROM turns"));
        ok(store().start_turn_for("cut", kKey, "input", {}));
        c.go_on();
        auto rows = turns();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].outcome, "aborted");
        EXPECT_EQ(rows[0].detail, "other: the station restarted");
        EXPECT_EQ(rows[0].declared, c.declared);
        EXPECT_EQ(rows[1].kind, c.next);
        EXPECT_EQ(rows[1].outcome, "") << "the next turn runs";
        EXPECT_EQ(pending(), 0u);
        actor->declare(Declared::all_done());
        end(K::completed());
    }
}

TEST_F(HandOverTest, GoOnResumesOnlyWhenIdleAndTakesUpPendingMessagesFirst) {
    say(slack_thread, "U1", "first");
    run_kick();
    (void)actor->go_on();
    quiet();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"input"})) << "a turn runs";
    actor->declare(Declared::all_done());
    end(K::completed());

    deps->hold = true;
    say(slack_thread, "U1", "second");
    (void)actor->go_on();
    quiet();
    EXPECT_EQ(kinds().size(), 1u) << "held";
    deps->hold = false;

    (void)actor->go_on();
    quiet();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"input", "input"}));
    actor->declare(Declared::all_done());
    end(K::completed());

    (void)actor->go_on();
    quiet();
    EXPECT_EQ(kinds().back(), "resume");
    EXPECT_TRUE(rt()->prompts().back().ends_with(std::string(kAllowancePrompt)));
}

}  // namespace
}  // namespace orvane::session::testing
