#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::session_row;
namespace bj = boost::json;

class StoreCards : public testing::StoreTest {
protected:
    std::int64_t thread = ok(s->open_thread("slack:T", "C", "root", std::nullopt, std::nullopt)).id;
    std::string T = std::to_string(thread);

    void SetUp() override {
        ok(s->insert_session(session_row("agent")));
        ok(s->join_thread(thread, "agent", "c1"));
    }
    std::int64_t post(const std::string& ts, const char* options, const char* card = nullptr) {
        NewMessage m(thread, ts, AuthorKind::Agent, "agent", "which?");
        if (options) m.options = bj::parse(options);
        if (card) m.card = bj::parse(card);
        return ok(s->insert_message(m)).n;
    }
    std::int64_t person(const std::string& ts) {
        return ok(s->insert_message(NewMessage(thread, ts, AuthorKind::Person, "u", "hi"))).n;
    }
    std::optional<std::string> open_card() {
        auto p = ok(s->pending_card(thread));
        if (!p) return std::nullopt;
        return std::to_string(p->message.n) + " " + json::write(p->card);
    }
};

constexpr const char* close_options = R"([{"label":" 不需要部署 ","action":"close"},{"label":"部署","action":"reply"}])";

TEST_F(StoreCards, OpenCardIsTheNewestUntilAPersonWrites) {
    EXPECT_FALSE(open_card());
    auto n1 = post("1", R"([{"label":"a"}])");
    EXPECT_EQ(open_card(), std::to_string(n1) + R"( {"type":"options","options":[{"label":"a"}]})");
    // Unreadable card text falls back to the option list.
    auto n2 = post("2", R"([{"label":"b"}])");
    sql("UPDATE entries SET card = '{broken' WHERE n = " + std::to_string(n2));
    EXPECT_EQ(open_card(), std::to_string(n2) + R"( {"type":"options","options":[{"label":"b"}]})");
    // With neither usable, the thread has no open card, although an older message has one.
    sql("UPDATE entries SET options = 'nope' WHERE n = " + std::to_string(n2));
    EXPECT_FALSE(open_card());
    auto n3 = post("3", nullptr, R"({"type":"text"})");
    EXPECT_EQ(open_card(), std::to_string(n3) + R"( {"type":"text"})");
    person("4");
    EXPECT_FALSE(open_card());
}

TEST_F(StoreCards, CloseCardMatchesTheTrimmedLabelAndRewritesTheWaitingTurn) {
    ok(s->start_turn_for("t1", "agent", "input", TurnFor{std::nullopt, std::nullopt, thread}));
    auto n = post("1", close_options);
    ok(s->end_turn("t1", "completed", std::nullopt, std::string("need_help"), std::nullopt));
    s.notices();
    EXPECT_FALSE(ok(s->close_card("v", thread, n, " 不需要部署")));  // the choice itself is not trimmed
    EXPECT_FALSE(ok(s->close_card("v", thread, n, "部署")));         // a reply answer is not closed here
    EXPECT_TRUE(s.notices().empty());
    EXPECT_TRUE(ok(s->close_card("v", thread, n, "不需要部署")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session agent", "Thread " + T + " []"}));
    auto turn = *ok(s->last_turn("agent"));
    EXPECT_EQ(turn.ending, "all_done");
    EXPECT_EQ(turn.declared, "final");
    EXPECT_EQ(turn.need, "用户选择「不需要部署」");
    EXPECT_FALSE(open_card());
    // Again: true, nothing written or announced.
    EXPECT_TRUE(ok(s->close_card("v", thread, n, "不需要部署")));
    EXPECT_TRUE(s.notices().empty());
}

TEST_F(StoreCards, CloseCardRefusals) {
    auto n = post("1", close_options);
    ok(s->start_turn_for("t1", "agent", "input", {}));
    EXPECT_FALSE(ok(s->close_card("v", thread, n, "不需要部署")));  // the author's turn still runs
    ok(s->end_turn("t1", "completed", std::nullopt, std::string("need_help"), std::nullopt));
    ok(s->set_about("t1", TurnAbout{thread, 99, "x"}));
    s.notices();
    EXPECT_TRUE(ok(s->close_card("v", thread, n, "不需要部署")));
    // A turn about another message stays as it was: only the thread is announced.
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " []"}));
    EXPECT_EQ(ok(s->last_turn("agent"))->ending, "need_help");

    auto older = post("2", close_options);
    post("3", close_options);
    EXPECT_FALSE(ok(s->close_card("v", thread, older, "不需要部署")));  // replaced by a newer card
    auto last = post("4", close_options);
    person("5");
    EXPECT_FALSE(ok(s->close_card("v", thread, last, "不需要部署")));  // a person has written since
}

// Threads in every state read together: each gets its own open card, as pending_card gives it.
TEST_F(StoreCards, ReadTogetherEachThreadHasItsOwnOpenCard) {
    struct Case {
        const char* name;
        bool open;
    };
    std::vector<std::pair<std::int64_t, Case>> threads;
    auto make = [&](const char* name, bool open) {
        thread = ok(s->open_thread("slack:T", "C", name, std::nullopt, std::nullopt)).id;
        ok(s->join_thread(thread, "agent", "c1"));
        threads.emplace_back(thread, Case{name, open});
    };
    make("no card", false);
    person("1");
    make("options", true);
    post("1", R"([{"label":"a"}])");
    person("2");
    post("3", R"([{"label":"b"}])");
    make("text card, then an edit", true);
    post("1", nullptr, R"({"type":"text"})");
    ok(s->edit_message("slack:T", "C", "text card, then an edit", "1", "edited"));
    make("answered", false);
    post("1", R"([{"label":"a"}])");
    person("2");
    make("closed", false);
    auto closed = post("1", close_options);
    EXPECT_TRUE(ok(s->close_card("v", thread, closed, "不需要部署")));
    make("newest unreadable", false);
    post("1", R"([{"label":"a"}])");
    auto broken = post("2", R"([{"label":"b"}])");
    sql("UPDATE entries SET card = '{broken', options = 'nope' WHERE thread = " + std::to_string(thread) +
        " AND n = " + std::to_string(broken));
    make("archived", false);
    post("1", R"([{"label":"a"}])");
    sql("UPDATE threads SET archived_at = 5 WHERE id = " + std::to_string(thread));

    std::vector<std::int64_t> asked{999};
    for (const auto& [id, c] : threads) asked.push_back(id);
    asked.push_back(threads[1].first);  // asked twice
    const auto cards = ok(s->pending_cards(asked));
    EXPECT_FALSE(cards.contains(999));
    for (const auto& [id, c] : threads) {
        const auto one = ok(s->pending_card(id));
        const auto found = cards.find(id);
        ASSERT_EQ(one.has_value(), c.open) << c.name;
        ASSERT_EQ(found != cards.end(), c.open) << c.name;
        if (!c.open) continue;
        EXPECT_EQ(found->second.message, one->message) << c.name;
        EXPECT_EQ(json::write(found->second.card), json::write(one->card)) << c.name;
    }
    EXPECT_EQ(cards.at(threads[2].first).message.text, "edited");
    EXPECT_EQ(cards.at(threads[1].first).message.n, 3);
    EXPECT_TRUE(ok(s->pending_cards({})).empty());
}

TEST_F(StoreCards, WithdrawingTakesOnlyTheAuthorsOwnCard) {
    post("1", R"([{"label":"a"}])");
    ok(s->insert_message(NewMessage(thread, "2", AuthorKind::Agent, "agent", "no card")));
    s.notices();
    EXPECT_FALSE(ok(s->withdraw_card("someone else", thread, "1")));
    EXPECT_FALSE(ok(s->withdraw_card("agent", thread, "2")));
    EXPECT_TRUE(s.notices().empty());
    EXPECT_TRUE(ok(s->withdraw_card("agent", thread, "1")));
    EXPECT_TRUE(ok(s->withdraw_card("agent", thread, "1")));
    EXPECT_EQ(s.notices(), std::vector<std::string>(2, "Thread " + T + " []"));
    EXPECT_FALSE(open_card());
}

}  // namespace
}  // namespace orvane::store
