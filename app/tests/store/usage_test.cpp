#include <gtest/gtest.h>

#include <limits>

#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::session_row;

UsageRecord record(std::string id, std::int64_t at, std::int64_t output) {
    UsageRecord r;
    r.id = std::move(id);
    r.at = at;
    r.tokens.input = 10;
    r.tokens.output = output;
    r.model = "m";
    return r;
}

class StoreUsage : public testing::StoreTest {
protected:
    UsageFile file{std::string("s"), 100, std::string("m")};
    std::int64_t output_of(const std::string& id) {
        return ok(raw().one_value<std::int64_t>("SELECT output FROM usage WHERE id = ?", id));
    }
};

TEST_F(StoreUsage, RecordingAgainKeepsTheLargerOutput) {
    EXPECT_EQ(ok(s->record_usage("/t.jsonl", file, "claude", {record("a", 1, 50), record("b", 2, 5)})), 2);
    EXPECT_EQ(ok(s->record_usage("/t.jsonl", file, "claude", {record("a", 1, 20)})), 0);
    EXPECT_EQ(output_of("a"), 50);
    EXPECT_EQ(ok(s->record_usage("/t.jsonl", file, "claude", {record("a", 1, 70), record("c", 3, 1), record("c", 3, 1)})), 1);
    EXPECT_EQ(output_of("a"), 70);
    EXPECT_TRUE(s.notices().empty());
    auto files = ok(s->usage_files());
    EXPECT_EQ(files.at("/t.jsonl"), file);
    EXPECT_EQ(ok(s->usage_since()), 1);
}

TEST_F(StoreUsage, AFileWithoutSessionOnlyMovesItsOffset) {
    EXPECT_FALSE(ok(s->usage_since()));
    UsageFile unattributed{std::nullopt, 400, std::nullopt};
    EXPECT_EQ(ok(s->record_usage("/x.jsonl", unattributed, "codex", {record("a", 1, 5)})), 0);
    EXPECT_EQ(ok(s->usage_files()).at("/x.jsonl").offset, 400);
    EXPECT_FALSE(ok(s->usage_since()));
}

TEST_F(StoreUsage, DaysFollowTheOffsetAndTheRangeExcludesItsEnd) {
    const std::int64_t day = 86'400'000, late = 20 * day + (23 * 60 + 30) * 60'000;  // 23:30 UTC
    ok(s->record_usage("/t", file, "claude", {record("late", late, 1), record("at-end", 21 * day, 1)}));
    auto groups = ok(s->usage_groups(20 * day, 21 * day, 60));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].day, "1970-01-22");
    EXPECT_EQ(groups[0].calls, 1);
    EXPECT_EQ(groups[0].runtime, "claude");
    EXPECT_EQ(ok(s->usage_groups(20 * day, 21 * day, 0)).at(0).day, "1970-01-21");
}

TEST_F(StoreUsage, TurnsAreAttributedToPeopleAndThreads) {
    auto row = session_row("s");
    row.created_by = "creator";
    ok(s->insert_session(row));
    EXPECT_EQ(ok(s->usage_turns("s")),
              (std::vector<UsageTurn>{{std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt,
                                       std::string("creator"), "p1"}}));
    auto t = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt)).id;
    ok(s->join_thread(t, "s", "c1"));
    auto n = ok(s->insert_message(NewMessage(t, "1", AuthorKind::Person, "U9", "hi"))).n;
    ok(s->deliver(t, n, {"s"}));
    ok(s->start_turn_for("t1", "s", "input", {}));
    ok(s->start_turn_for("t2", "s", "input", {}));
    ok(s->start_turn_for("t3", "s", "nudge", {}));
    sql("UPDATE turns SET started_at = CASE id WHEN 't1' THEN 1000 WHEN 't2' THEN 2000 ELSE 3000 END");
    sql("UPDATE deliveries SET delivered_at = 1500");  // after the first turn began, before the second
    auto spans = ok(s->usage_turns("s"));
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].person, "slack:c1:U9");
    EXPECT_EQ(spans[0].thread, t);
    EXPECT_EQ(spans[1].person, "slack:c1:U9");  // inherited from the span before
    EXPECT_EQ(spans[2].person, "slack:c1:U9");
    EXPECT_EQ(spans[2].turn, "t3");
    EXPECT_EQ(spans[2].profile, "p1");
    EXPECT_EQ(ok(s->usage_turns("nobody")).at(0).profile, "");
    EXPECT_EQ(ok(s->usage_active_sessions(0)), (std::vector<std::string>{"s"}));
}

TEST_F(StoreUsage, ThreadsOfTheReport) {
    auto named = ok(s->open_thread("slack:T", "C", "1", std::string("Named"), std::nullopt)).id;
    auto plain = ok(s->open_thread("slack:T", "C", "2", std::nullopt, std::nullopt)).id;
    ok(s->insert_message(NewMessage(plain, "1", AuthorKind::Person, "u", "what was said")));
    auto got = ok(s->usage_threads({plain, 999, named}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first.id, plain);
    EXPECT_EQ(got[0].second, "what was said");
    EXPECT_EQ(got[1].first.id, named);
    EXPECT_FALSE(got[1].second);
}

}  // namespace
}  // namespace orvane::store
