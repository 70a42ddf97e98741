#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::Opened;
using testing::TempDir;
using testing::session_row;
namespace bj = boost::json;

class StoreTurns : public testing::StoreTest {
protected:
    void SetUp() override {
        ok(s->insert_session(session_row("a")));
        s.notices();
    }
    std::string who(const std::string& id) {
        auto db = ok(sqlite::Db::open(path));
        auto person = ok(db.one_value<std::optional<std::string>>("SELECT person FROM turns WHERE id = ?", id));
        auto thread = ok(db.one_value<std::optional<std::int64_t>>("SELECT thread FROM turns WHERE id = ?", id));
        return person.value_or("-") + " " + (thread ? std::to_string(*thread) : "-");
    }
};

TEST_F(StoreTurns, PersonAndThreadFallBackEachOnItsOwn) {
    ok(s->start_turn_for("t1", "a", "input", {}));
    EXPECT_EQ(who("t1"), "- -");
    ok(s->start_turn_for("t2", "a", "input", TurnFor{std::nullopt, std::string("x"), std::nullopt}));
    EXPECT_EQ(who("t2"), "x -");
    ok(s->start_turn_for("t3", "a", "input", TurnFor{std::nullopt, std::nullopt, 7}));
    EXPECT_EQ(who("t3"), "x 7");
    ok(s->start_turn_for("t4", "a", "input", TurnFor{std::string("p"), std::string("y"), std::nullopt}));
    EXPECT_EQ(who("t4"), "y 7");
    EXPECT_EQ(s.notices(), std::vector<std::string>(4, "Session a"));
}

TEST_F(StoreTurns, TurnsStartedInTheSameMillisecondAreToldApartByWritingOrder) {
    ok(s->start_turn_for("first", "a", "input", {}));
    ok(s->start_turn_for("second", "a", "nudge", {}));
    sql("UPDATE turns SET started_at = 1000");
    ok(s->end_turn("second", "completed", std::nullopt, std::string("waiting"), 60));
    EXPECT_EQ(ok(s->last_turn("a"))->kind, "nudge");
    auto listed = ok(s->list_turns("a"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "first");
    EXPECT_EQ(listed[1].first, "second");
    // The rewrite hits the latest turn, not the other one of the same millisecond.
    EXPECT_TRUE(ok(s->stop_wait("a")));
    auto last = *ok(s->last_turn("a"));
    EXPECT_EQ(last.outcome, "aborted");
    EXPECT_EQ(last.detail, "other: stopped while waiting");
    EXPECT_FALSE(last.declared);
    EXPECT_FALSE(ok(s->stop_wait("a")));
}

TEST_F(StoreTurns, TheLatestTurnIsTheOneWrittenLastAfterTheClockSteppedBack) {
    ok(s->start_turn_for("older", "a", "input", TurnFor{std::nullopt, std::string("x"), std::nullopt}));
    ok(s->start_turn_for("newer", "a", "nudge", TurnFor{std::nullopt, std::string("y"), std::nullopt}));
    sql("UPDATE turns SET started_at = 2000 WHERE id = 'older'; UPDATE turns SET started_at = 1000 WHERE id = 'newer'");

    EXPECT_EQ(ok(s->last_turn("a"))->kind, "nudge");
    auto stats = ok(s->session_stats(std::string("a")));
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_TRUE(stats[0].last);
    EXPECT_EQ(stats[0].last->kind, "nudge");
    auto listed = ok(s->list_turns("a"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "older");
    EXPECT_EQ(listed[1].first, "newer");

    // Stopping the wait rewrites the newer turn, not the older one still open.
    ok(s->end_turn("newer", "completed", std::nullopt, std::string("waiting"), 60));
    EXPECT_TRUE(ok(s->stop_wait("a")));
    EXPECT_EQ(ok(s->last_turn("a"))->detail, "other: stopped while waiting");
    EXPECT_FALSE(ok(s->list_turns("a"))[0].second.outcome);

    // A turn for nobody takes the person of the turn written last.
    ok(s->start_turn_for("third", "a", "input", {}));
    EXPECT_EQ(who("third"), "y -");
}

TEST_F(StoreTurns, EndAndStopWait) {
    ok(s->start_turn_for("t1", "a", "input", {}));
    s.notices();
    EXPECT_FALSE(ok(s->stop_wait("a")));  // still running
    ok(s->end_turn("t1", "completed", std::nullopt, std::string("waiting"), 30));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a"}));
    ok(s->end_turn("nope", "failed", std::string("other: x"), std::nullopt, std::nullopt));
    EXPECT_TRUE(s.notices().empty());
    EXPECT_TRUE(ok(s->stop_wait("a")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a"}));
    EXPECT_TRUE(ok(s->has_turns("a")));
    EXPECT_FALSE(ok(s->has_turns("b")));
    EXPECT_FALSE(ok(s->last_turn("b")));
    EXPECT_TRUE(ok(s->list_turns("b")).empty());
    EXPECT_EQ(ok(s->told_notes("nobody")), 0);
    ok(s->set_told_notes("a", 11));
    EXPECT_EQ(ok(s->told_notes("a")), 11);
}

TEST_F(StoreTurns, DeclaredWordsAndTheSummaryJson) {
    struct Case {
        std::optional<std::string> stored;
        const char* json;
    };
    Case cases[] = {
        {std::nullopt, R"({"kind":"input","outcome":"completed","declared":null,"detail":null,"startedAt":1,"endedAt":2})"},
        {"need_decision", R"("declared":"block","ending":"need_help")"},
        {"block", R"("declared":"block","ending":"need_help")"},
        {"need_help", R"("declared":"block","ending":"need_help")"},
        {"final", R"("declared":"final","ending":"all_done")"},
        {"all_done", R"("declared":"final","ending":"all_done")"},
        {"need_human", R"("declared":"need_human","ending":"need_human")"},
        {"waiting", R"("declared":"waiting","ending":"waiting")"},
        {"odd", R"("declared":"odd","ending":"odd")"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto id = "t" + std::to_string(i++);
        ok(s->start_turn_for(id, "a", "input", {}));
        ok(s->end_turn(id, "completed", std::nullopt, c.stored, std::nullopt));
        sql("UPDATE turns SET started_at = 1, ended_at = 2 WHERE id = '" + id + "'");
        auto list = ok(s->list_turns("a"));
        auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.first == id; });
        auto text = json::write(to_json(it->second));
        EXPECT_NE(text.find(c.json), std::string::npos) << text;
    }
    // About needs all three columns.
    ok(s->start_turn_for("about", "a", "input", {}));
    ok(s->set_about("about", TurnAbout{3, 4, "1.5"}));
    ok(s->set_need("about", "a decision"));
    ok(s->set_wait_for("about", "CI"));
    EXPECT_EQ(json::write(to_json(*ok(s->last_turn("a")).value().about)), R"({"thread":3,"seq":4,"ts":"1.5"})");
    sql("UPDATE turns SET about_ts = NULL WHERE id = 'about'");
    auto last = *ok(s->last_turn("a"));
    EXPECT_FALSE(last.about);
    EXPECT_EQ(last.need, "a decision");
    EXPECT_EQ(last.wait_for, "CI");
    // A column of the wrong type fails the read rather than reading as absent.
    sql("UPDATE turns SET wait_seconds = 'soon' WHERE id = 'about'");
    EXPECT_FALSE(s->last_turn("a"));
}

TEST(TurnForJson, WrittenAndReadStrictly) {
    EXPECT_EQ(json::write(to_json(TurnFor{})), R"({"profile":null,"person":null,"thread":null})");
    TurnFor full{std::string("p"), std::string("u"), 7};
    EXPECT_EQ(ok(turn_for_from_text(json::write(to_json(full)))), full);
    struct Case {
        const char* text;
        const char* error;
    };
    Case cases[] = {
        {"{}", ""},
        {R"({"thread": 7, "extra": 1})", ""},
        {R"({"thread": 7, "profile": null, "person": "a"})", ""},
        {R"(["p", null, 3])", ""},
        {R"({"person": "a", "person": "b"})", "duplicate field `person`"},
        {"null", "invalid type: null, expected struct TurnFor"},
        {"\"x\"", "invalid type: string \"x\", expected struct TurnFor"},
        {"[null, null]", "invalid length 2, expected struct TurnFor with 3 elements"},
        {"[null, null, null, null]", "invalid length 4, expected struct TurnFor with 3 elements"},
        {R"({"thread": "7"})", "invalid type: string \"7\", expected i64"},
        {R"({"person": 5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = turn_for_from_text(c.text);
        if (!*c.error) {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().full());
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().full(), c.error) << c.text;
        }
    }
    auto from_value = turn_for_from_json(bj::parse(R"({"thread": 7, "extra": 1})"));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->thread, 7);
}

}  // namespace
}  // namespace orvane::store
