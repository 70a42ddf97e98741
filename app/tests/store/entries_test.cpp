#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/files.hpp"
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

class StoreMessages : public testing::StoreTest {
protected:
    std::int64_t thread = ok(s->open_thread("slack:T", "C", "root", std::nullopt, std::nullopt)).id;
    std::string T = std::to_string(thread);

    Inserted say(const std::string& ts, const std::string& text, AuthorKind kind = AuthorKind::Person,
                 const std::string& author = "u1") {
        return ok(s->insert_message(NewMessage(thread, ts, kind, author, text)));
    }
    std::vector<std::int64_t> numbers(const std::vector<EntryRow>& rows) {
        std::vector<std::int64_t> out;
        for (auto& r : rows) out.push_back(r.n);
        return out;
    }
    std::filesystem::path archive_file() { return s->archive_dir() / "threads" / (T + ".jsonl.zst"); }
    bool archived() { return std::filesystem::exists(archive_file()); }
};

TEST_F(StoreMessages, NumberingAcrossMessagesAndEdits) {
    EXPECT_EQ(say("1", "one").n, 1);
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " [1]"}));
    EXPECT_EQ(ok(s->edit_message("slack:T", "C", "root", "1", "one!")), thread);
    EXPECT_EQ(say("2", "two").n, 3);
    auto entries = ok(s->entries_between(thread, 1, std::numeric_limits<std::int64_t>::max()));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, EntryKind::Edit);
    EXPECT_EQ(entries[1].target, 1);
    EXPECT_FALSE(entries[1].ts);
    auto m = *ok(s->message_at(thread, "1"));
    EXPECT_EQ(m.text, "one!");
    EXPECT_EQ(m.created_at, entries[0].at);
    EXPECT_EQ(m.edited_at, entries[1].at);
    // The same text again writes nothing; an unknown thread or message gives nothing.
    EXPECT_FALSE(ok(s->edit_message("slack:T", "C", "root", "1", "one!")));
    EXPECT_FALSE(ok(s->edit_message("slack:T", "C", "root", "404", "x")));
    EXPECT_FALSE(ok(s->edit_message("slack:T", "C", "nope", "1", "x")));
    EXPECT_EQ(ok(s->last_entry(thread)), 3);
    EXPECT_EQ(ok(s->last_entry(999)), 0);
}

TEST_F(StoreMessages, DuplicateTsIsStoredOnce) {
    say("1", "one");
    s.notices();
    auto again = say("1", "different text");
    EXPECT_EQ(again.n, 1);
    EXPECT_FALSE(again.fresh);
    EXPECT_TRUE(s.notices().empty());
    EXPECT_EQ(say("", "empty ts").n, 2);
    EXPECT_FALSE(say("", "another empty ts").fresh);
    // Also while the thread is archived: the file is searched, nothing is restored.
    ok(s->set_thread_hidden(thread, true, "manual"));
    ASSERT_TRUE(archived());
    EXPECT_FALSE(say("1", "x").fresh);
    EXPECT_TRUE(archived());
}

TEST_F(StoreMessages, OptionsAndCards) {
    auto card_of_n = [&](std::int64_t n) {
        auto e = ok(s->entries_between(thread, n, n)).at(0);
        return (e.options ? json::write(*e.options) : "-") + " " + (e.card ? json::write(*e.card) : "-");
    };
    NewMessage with_options(thread, "1", AuthorKind::Agent, "a", "pick");
    with_options.options = bj::parse(R"([{"label":"x"}])");
    auto n1 = ok(s->insert_message(with_options)).n;
    EXPECT_EQ(card_of_n(n1), R"([{"label":"x"}] {"type":"options","options":[{"label":"x"}]})");
    NewMessage options_card_only(thread, "2", AuthorKind::Agent, "a", "pick");
    options_card_only.card = bj::parse(R"({"type":"options","options":[{"label":"y"}],"assignee":"e"})");
    auto n2 = ok(s->insert_message(options_card_only)).n;
    EXPECT_EQ(card_of_n(n2), R"([{"label":"y"}] {"type":"options","options":[{"label":"y"}],"assignee":"e"})");
    NewMessage text_card(thread, "3", AuthorKind::Agent, "a", "type");
    text_card.card = bj::parse(R"({"type":"text"})");
    EXPECT_EQ(card_of_n(ok(s->insert_message(text_card)).n), R"(- {"type":"text"})");
    NewMessage stamped(thread, "4", AuthorKind::Person, "u", "old");
    stamped.at = 42;
    EXPECT_EQ(ok(s->entries_between(thread, 4, 4)).size(), 0u);
    ok(s->insert_message(stamped));
    EXPECT_EQ(ok(s->entries_between(thread, 4, 4)).at(0).at, 42);
}

TEST_F(StoreMessages, ReadsBoundedAndOrdered) {
    for (int i = 1; i <= 10; ++i) {
        bool person = i % 2;
        say(std::to_string(i), "m" + std::to_string(i), person ? AuthorKind::Person : AuthorKind::Agent,
            person ? "u1" : "sess");
    }
    EXPECT_EQ(numbers(ok(s->entries_before(thread, std::nullopt, 3))), (std::vector<std::int64_t>{8, 9, 10}));
    EXPECT_EQ(numbers(ok(s->entries_before(thread, 5, 3))), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_TRUE(ok(s->entries_before(thread, 5, 0)).empty());
    auto msgs = ok(s->messages_before(thread, std::nullopt, 2));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].text, "m10");
    EXPECT_EQ(ok(s->people_said_after(thread, 4)), 3);  // 5, 7, 9
    EXPECT_EQ(ok(s->last_message(thread))->n, 10);
    auto posts = ok(s->posts_by("u1"));
    EXPECT_TRUE(posts.empty());
    say("11", "agent's", AuthorKind::Agent, "sess");
    posts = ok(s->posts_by("sess"));
    ASSERT_EQ(posts.size(), 6u);
    EXPECT_EQ(posts.back().text, "agent's");
    EXPECT_EQ(posts.back().channel, "C");
    EXPECT_EQ(posts.back().thread_ts, "root");
    EXPECT_EQ(ok(s->thread_of_message("slack:T", "C", "5"))->id, thread);
    EXPECT_EQ(ok(s->thread_of_message("slack:T", "C", "root"))->id, thread);  // the root itself
    EXPECT_FALSE(ok(s->thread_of_message("slack:T", "C", "404")));

    // Archived, the same reads answer the same from the file.
    auto before = ok(s->entries_before(thread, std::nullopt, 4));
    auto msgs_before = ok(s->messages_before(thread, 9, 3));
    ok(s->set_thread_hidden(thread, true, "manual"));
    ASSERT_TRUE(archived());
    EXPECT_EQ(ok(s->entries_before(thread, std::nullopt, 4)), before);
    EXPECT_EQ(ok(s->messages_before(thread, 9, 3)), msgs_before);
    EXPECT_EQ(ok(s->last_entry(thread)), 11);
    EXPECT_EQ(ok(s->people_said_after(thread, 4)), 0);
}

TEST_F(StoreMessages, TwoEditsShowTheLaterInTheViewAndInTheFile) {
    say("1", "v1");
    ok(s->edit_message("slack:T", "C", "root", "1", "v2"));
    ok(s->edit_message("slack:T", "C", "root", "1", "v3"));
    auto live = *ok(s->message_at(thread, "1"));
    EXPECT_EQ(live.text, "v3");
    ok(s->set_thread_hidden(thread, true, "manual"));
    EXPECT_EQ(*ok(s->message_at(thread, "1")), live);
    // An edit of an archived thread brings it back first.
    EXPECT_EQ(ok(s->edit_message("slack:T", "C", "root", "1", "v4")), thread);
    EXPECT_FALSE(archived());
    EXPECT_EQ(ok(s->last_entry(thread)), 4);
}

TEST_F(StoreMessages, HiddenThreadComesBackWithItsNumbersWhenAPersonWrites) {
    ok(s->insert_session(session_row("s1")));
    ok(s->join_thread(thread, "s1", "c1"));
    say("1", "one");
    say("2", "two");
    ok(s->set_thread_hidden(thread, true, "auto"));
    ASSERT_TRUE(archived());
    s.notices();
    auto third = say("3", "three");
    EXPECT_EQ(third.n, 3);
    EXPECT_TRUE(third.fresh);
    EXPECT_FALSE(archived());
    EXPECT_EQ(numbers(ok(s->entries_between(thread, 1, 10))), (std::vector<std::int64_t>{1, 2, 3}));
    auto t = *ok(s->get_thread(thread));
    EXPECT_FALSE(t.hidden_at);  // shown again by the new message
    EXPECT_FALSE(t.shown_at);   // ... which is not a person's showing
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " [3]", "Thread " + T + " []"}));
}

TEST_F(StoreMessages, WhoseMessageRevivesWhichSessions) {
    for (const char* k : {"a", "b"}) {
        ok(s->insert_session(session_row(k)));
        ok(s->join_thread(thread, k, "c1"));
        ok(s->set_archived(k, true, "auto"));
    }
    auto archived_of = [&](const char* k) { return ok(s->get_session(k))->archived_at.has_value(); };
    say("1", "notice", AuthorKind::Tovik, "tovik");
    EXPECT_TRUE(archived_of("a") && archived_of("b"));
    say("2", "agent's", AuthorKind::Agent, "a");
    EXPECT_FALSE(archived_of("a"));
    EXPECT_TRUE(archived_of("b"));
    say("3", "person's");
    EXPECT_FALSE(archived_of("b"));
    EXPECT_FALSE(ok(s->get_session("b"))->shown_at);  // revived, not shown by a person
}

TEST_F(StoreMessages, FailedReviveStillReportsTheMessageAsNew) {
    ok(s->insert_session(session_row("a")));
    auto other = ok(s->open_thread("slack:T", "C", "other", std::nullopt, std::nullopt));
    ok(s->join_thread(thread, "a", "c1"));
    ok(s->join_thread(other.id, "a", "c1"));
    say("1", "one");
    ok(s->insert_message(NewMessage(other.id, "1", AuthorKind::Person, "u", "x")));
    ok(s->set_archived("a", true, "auto"));
    // Bringing the session back will need the other thread's archive, which is damaged.
    ok(files::write_in_place(s->archive_dir() / "threads" / (std::to_string(other.id) + ".jsonl.zst"), "damaged"));
    s.notices();
    auto r = s->insert_message(NewMessage(thread, "2", AuthorKind::Person, "u", "hello"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->n, 2);
    EXPECT_TRUE(r->fresh);
    auto notices = s.notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], "Thread " + T + " [2]");
    // A retry finds the message and does not store it twice.
    EXPECT_FALSE(say("2", "hello").fresh);
}

}  // namespace
}  // namespace orvane::store
