#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <unordered_map>

#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::session_row;

class StoreListings : public testing::StoreTest {
protected:
    std::int64_t thread(const std::string& ts, const std::string& surface = "slack:T") {
        return ok(s->open_thread(surface, "C", ts, std::nullopt, std::nullopt)).id;
    }
    void join(std::int64_t t, const std::string& session, const std::string& connect) {
        if (!ok(s->get_session(session))) ok(s->insert_session(session_row(session)));
        ok(s->join_thread(t, session, connect));
    }
    std::int64_t say(std::int64_t t, const std::string& ts, const std::string& author, AuthorKind kind = AuthorKind::Person,
                     std::string text = "text") {
        return ok(s->insert_message(NewMessage(t, ts, kind, author, text))).n;
    }
    void each_change(const std::function<void(const std::string&)>& check);
    ThreadListing one(const std::string& viewer, std::int64_t t) {
        auto l = ok(s->list_threads(viewer, std::nullopt, t));
        EXPECT_EQ(l.size(), 1u);
        return l.at(0);
    }
};

TEST_F(StoreListings, NewestMessageFirstThenCreationThenId) {
    auto old_message = thread("1"), empty_old = thread("2"), empty_new = thread("3");
    say(old_message, "m", "u");
    sql("UPDATE entries SET at = 1000");
    sql("UPDATE threads SET created_at = 5000 WHERE id = " + std::to_string(empty_old));
    sql("UPDATE threads SET created_at = 6000 WHERE id = " + std::to_string(empty_new));
    sql("UPDATE threads SET created_at = 7000 WHERE id = " + std::to_string(old_message));
    auto tie = thread("4");
    sql("UPDATE threads SET created_at = 6000 WHERE id = " + std::to_string(tie));
    std::vector<std::int64_t> order;
    for (auto& l : ok(s->list_threads("", std::nullopt, std::nullopt))) order.push_back(l.thread.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{old_message, tie, empty_new, empty_old}));
}

TEST_F(StoreListings, ALimitKeepsTheThreadsOfTheLatestActivity) {
    // Activity: the last message's time, else the creation; an archived thread's from its archive.
    auto quiet = thread("1"), busy = thread("2"), archived = thread("3"), fresh = thread("4"), stale = thread("5");
    say(quiet, "m", "u");
    say(busy, "m1", "u");
    say(busy, "m2", "u");
    say(archived, "m", "u");
    say(stale, "m", "u");
    sql("UPDATE threads SET created_at = 100");
    sql("UPDATE entries SET at = 1000 WHERE thread = " + std::to_string(quiet));
    sql("UPDATE entries SET at = n * 3000 WHERE thread = " + std::to_string(busy));  // last at 6000
    sql("UPDATE entries SET at = 5000 WHERE thread = " + std::to_string(archived));
    sql("UPDATE entries SET at = 10 WHERE thread = " + std::to_string(stale));
    sql("UPDATE threads SET created_at = 4000 WHERE id = " + std::to_string(fresh));
    ok(s->set_thread_hidden(archived, true, "manual"));

    auto ids = [&](std::optional<std::int64_t> limit) {
        std::vector<std::int64_t> out;
        for (auto& l : ok(s->list_threads("", std::nullopt, std::nullopt, limit))) out.push_back(l.thread.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    struct Case {
        std::int64_t limit;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {1, {busy}},
        {2, {busy, archived}},
        {3, {busy, archived, fresh}},
        {4, {quiet, busy, archived, fresh}},
        {9, {quiet, busy, archived, fresh, stale}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.limit), c.want) << c.limit;

    // A session's threads only; the limit applies among them.
    join(quiet, "s", "c");
    join(stale, "s", "c");
    auto mine = ok(s->list_threads("", std::string("s"), std::nullopt, 1));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].thread.id, quiet);

    // A new message in the archived thread makes it the newest: its archive's last message is read
    // again, not the one remembered.
    say(archived, "later", "u");
    EXPECT_EQ(ids(1), (std::vector<std::int64_t>{archived}));
    EXPECT_EQ(ok(s->count_threads()), 5);
}

TEST_F(StoreListings, FactsOfOneThreadFromTheTableAndFromTheArchiveAgree) {
    auto t = thread("1");
    join(t, "s1", "b");
    join(t, "s2", "a");
    std::string long_text(301, 'x');
    say(t, "1", "U2", AuthorKind::Person, long_text);
    say(t, "2", "s1", AuthorKind::Agent);
    say(t, "3", "U1");
    say(t, "4", "U2");
    say(t, "5", "tovik", AuthorKind::Tovik);
    ok(s->set_read("me", t, 2));
    ok(s->set_slack_identity("me", "U1", true));
    auto live = one("me", t);
    EXPECT_EQ(live.read, 2);
    EXPECT_EQ(live.last, 5);
    EXPECT_EQ(live.last_message->n, 5);
    EXPECT_EQ(live.unread, 2);  // 4 (U2) and 5 (tovik); 3 is the viewer's own
    EXPECT_EQ(live.people, (std::vector<std::string>{"slack:a:U2", "slack:a:U1"}));  // the smallest connect
    EXPECT_EQ(live.first_text, std::string(300, 'x'));
    ASSERT_EQ(live.sessions.size(), 2u);
    EXPECT_EQ(live.sessions[0].session, "s1");

    // The same facts with the entries in the archive file.
    ok(s->set_thread_hidden(t, true, "manual"));
    auto archived = one("me", t);
    EXPECT_EQ(archived.read, live.read);
    EXPECT_EQ(archived.last, live.last);
    EXPECT_EQ(archived.last_message, live.last_message);
    EXPECT_EQ(archived.unread, live.unread);
    EXPECT_EQ(archived.people, live.people);
    EXPECT_EQ(archived.first_text, live.first_text);
    EXPECT_EQ(archived.sessions, live.sessions);
    EXPECT_TRUE(archived.thread.hidden_at);

    // An edit of the first person message changes the first text.
    ok(s->edit_message("slack:T", "C", "1", "1", "edited"));
    EXPECT_EQ(one("me", t).first_text, "edited");
}

TEST_F(StoreListings, APageOnTheReadingConnectionShowsWhatTheListingShows) {
    auto live = thread("1"), archived = thread("2"), chat = thread("3", "tovik");
    join(live, "s1", "b");
    join(live, "s2", "a");
    join(archived, "s3", "a");
    say(live, "1", "U1");
    say(live, "2", "s1", AuthorKind::Agent);
    say(archived, "1", "U2", AuthorKind::Person, "first words");
    say(archived, "2", "U1");
    say(chat, "1", "me");
    // The live thread is the newest, by its own time: entries are never changed once written, so
    // the time is set before anything is listed.
    sql("UPDATE entries SET at = at + 1000000 WHERE thread = " + std::to_string(live));
    ok(s->set_read("me", archived, 1));
    ok(s->set_slack_identity("me", "U1", true));
    ok(s->set_thread_hidden(archived, true, "manual"));

    auto keys = [](const ThreadPage& p) {
        std::vector<std::string> out;
        for (const auto& row : p.sessions) out.push_back(row.key);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto all = ok(s->thread_page("me", std::nullopt));
    EXPECT_EQ(all.threads, ok(s->list_threads("me", std::nullopt, std::nullopt)));
    EXPECT_EQ(all.total, 3);
    EXPECT_EQ(keys(all), (std::vector<std::string>{"s1", "s2", "s3"}));
    // Read twice: the archived thread's facts as kept agree with those first read.
    EXPECT_EQ(ok(s->thread_page("me", std::nullopt)).threads, all.threads);

    // The newest only, all still counted, and only the sessions that follow it.
    auto newest = ok(s->thread_page("me", 1));
    ASSERT_EQ(newest.threads.size(), 1u);
    EXPECT_EQ(newest.threads[0].thread.id, live);
    EXPECT_EQ(newest.total, 3);
    EXPECT_EQ(keys(newest), (std::vector<std::string>{"s1", "s2"}));
}

// Makes every kind of change a listing keeps track of, one after the other, calling `check` (with
// what was changed) at the start and after each.
void StoreListings::each_change(const std::function<void(const std::string&)>& check) {
    auto a = thread("1"), b = thread("2"), chat = thread("3", "tovik");
    join(a, "s1", "c");
    join(b, "s2", "c");
    join(chat, "s3", "tovik");
    say(a, "1", "U1");
    say(b, "1", "U2", AuthorKind::Person, "first");
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"a message", [&] { say(a, "2", "U3", AuthorKind::Person, "later"); }},
        {"an edit", [&] { ok(s->edit_message("slack:T", "C", "2", "1", "edited")); }},
        {"a read mark", [&] { ok(s->set_read("me", a, 1)); }},
        {"a claimed identity", [&] { ok(s->set_slack_identity("me", "U3", true)); }},
        {"a message in the built-in chat", [&] { say(chat, "1", "me"); }},
        {"an archived thread", [&] { ok(s->set_thread_hidden(b, true, "manual")); }},
        {"a message to the archived thread", [&] { say(b, "2", "U2", AuthorKind::Person, "back"); }},
        {"another member", [&] { join(a, "s4", "a"); }},
        {"another message in the built-in chat", [&] { say(chat, "2", "U5"); }},
        {"a deleted thread", [&] { ok(s->delete_session("s2")); }},
    };
    check("nothing");
    for (const auto& [what, change] : changes) {
        change();
        check(what);
    }
}

// A listing keeps what it read of each thread; after every kind of change it still answers what a
// store that never listed answers.
TEST_F(StoreListings, AListingAfterEachChangeAgreesWithAFreshStore) {
    auto fresh = [&] {
        testing::Opened other(path);
        return ok(other->list_threads("me", std::nullopt, std::nullopt));
    };
    each_change([&](const std::string& what) {
        auto kept = ok(s->list_threads("me", std::nullopt, std::nullopt));
        EXPECT_EQ(kept, fresh()) << what;
        EXPECT_EQ(ok(s->thread_page("me", std::nullopt)).threads, kept) << what;
    });
}

// The unread counts read alone are the listing's, after every kind of change: counted by a store
// that never listed, and by one whose listings and counts share what they keep.
TEST_F(StoreListings, UnreadCountsAloneAreTheListingsAfterEachChange) {
    each_change([&](const std::string& what) {
        testing::Opened other(path);
        const auto fresh = ok(other->unread_counts("me"));
        const auto kept = ok(s->unread_counts("me"));
        std::unordered_map<std::int64_t, std::int64_t> listed;
        for (const auto& l : ok(s->list_threads("me", std::nullopt, std::nullopt))) listed.emplace(l.thread.id, l.unread);
        EXPECT_EQ(fresh, listed) << what;
        EXPECT_EQ(kept, listed) << what;
        EXPECT_EQ(ok(s->unread_counts("me")), listed) << what;
    });
}

// The same for listings of the newest few alone, which read only the times of the others' last
// messages and keep those.
TEST_F(StoreListings, ANewestListingAfterEachChangeAgreesWithAFreshStore) {
    auto newest = [](Store& store, std::int64_t limit) {
        return ok(store.list_threads("me", std::nullopt, std::nullopt, limit));
    };
    each_change([&](const std::string& what) {
        testing::Opened other(path);
        for (std::int64_t limit : {1, 2}) EXPECT_EQ(newest(*s.store, limit), newest(*other.store, limit)) << what;
        EXPECT_EQ(ok(s->thread_page("me", 1)).threads, newest(*other.store, 1)) << what;
    });
}

// The loop's quick page keeps its own facts of the live threads through every kind of change, and
// answers an archived thread only from what a listing on the pool read of its archive.
TEST_F(StoreListings, AQuickPageAgreesWithThePageAfterEachChange) {
    constexpr std::chrono::seconds ample{60};
    // Its connection is opened by the first page read on the pool.
    EXPECT_FALSE(s->thread_page_quick("me", 1, ample).page);
    ok(s->thread_page("me", 1));
    each_change([&](const std::string& what) {
        for (std::int64_t limit : {1, 3}) {
            auto quick = s->thread_page_quick("me", limit, ample);
            if (!quick.page) {
                // Only an archived thread whose archive no listing read yet sends it to the pool.
                EXPECT_FALSE(quick.over_budget) << what;
                EXPECT_EQ(what, "an archived thread");
                ok(s->thread_page("me", limit));
                quick = s->thread_page_quick("me", limit, ample);
            }
            ASSERT_TRUE(quick.page) << what;
            auto page = ok(s->thread_page("me", limit));
            EXPECT_EQ(quick.page->threads, page.threads) << what << ", limit " << limit;
            EXPECT_EQ(quick.page->total, page.total) << what;
            EXPECT_EQ(quick.page->sessions, page.sessions) << what;
        }
    });
}

TEST_F(StoreListings, AQuickPageOutOfTimeGivesNothingAndLeavesTheConnectionSound) {
    for (int i = 0; i < 50; ++i) say(thread(std::to_string(i)), "1", "U1");
    ok(s->thread_page("", 10));  // opens the loop's connection; the page kept is of another limit
    auto spent = s->thread_page_quick("", 20, std::chrono::microseconds(0));
    EXPECT_FALSE(spent.page);
    EXPECT_TRUE(spent.over_budget);
    auto again = s->thread_page_quick("", 20, std::chrono::seconds(60));
    ASSERT_TRUE(again.page);
    EXPECT_FALSE(again.over_budget);
    EXPECT_EQ(again.page->threads, ok(s->thread_page("", 20)).threads);
    EXPECT_EQ(again.page->total, 50);
}

// A quick page is kept and given again without a read (so even with no time to read) until a write
// changes what pages are made of; then the next one is read anew and shows the write.
TEST_F(StoreListings, AKeptQuickPageLastsUntilAWriteChangesItsRows) {
    std::vector<std::int64_t> threads;
    for (int i = 0; i < 50; ++i) {
        threads.push_back(thread(std::to_string(i)));
        say(threads.back(), "1", "U1");
    }
    join(threads.back(), "s", "c");
    sql("UPDATE entries SET at = 1000 + thread");
    const auto off_page = threads.front(), listed = threads.back();
    const std::chrono::seconds ample{60};
    const std::chrono::microseconds none{0};
    ok(s->thread_page("", 20));  // opens the loop's connection

    struct Case {
        std::string what;
        std::function<void()> write;
        bool changes;
    };
    const std::vector<Case> cases{
        {"a turn about a thread off the page",
         [&] { ok(s->start_turn_for("turn-1", "s", "input", TurnFor{.thread = off_page})); }, false},
        {"a card dismissed off the page", [&] { ok(s->dismiss("", off_page, 1)); }, false},
        {"a chat kept", [&] { ok(s->keep_chat("", off_page)); }, false},
        {"a message off the page", [&] { say(off_page, "2", "U2", AuthorKind::Person, "news"); }, true},
        {"a title on the page", [&] { ok(s->set_thread_title(listed, "named")); }, true},
        {"a read mark", [&] { ok(s->set_read("", listed, 1)); }, true},
        {"a session's title", [&] { ok(s->set_title("s", "the session")); }, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s->thread_page_quick("", 20, ample).page) << c.what;
        c.write();
        auto quick = s->thread_page_quick("", 20, none);
        if (c.changes) {
            EXPECT_FALSE(quick.page) << c.what << ": a page kept from before the write was given";
            quick = s->thread_page_quick("", 20, ample);
        }
        ASSERT_TRUE(quick.page) << c.what;
        const auto page = ok(s->thread_page("", 20));
        EXPECT_EQ(quick.page->threads, page.threads) << c.what;
        EXPECT_EQ(quick.page->total, page.total) << c.what;
        EXPECT_EQ(quick.page->sessions, page.sessions) << c.what;
    }
}

// A store too large for the loop's quick reads: the page read on the pool is what the loop gives
// again, until a write changes it.
TEST_F(StoreListings, APageReadOnThePoolIsKeptForTheLoop) {
    for (int i = 0; i < 50; ++i) say(thread(std::to_string(i)), "1", "U1");
    EXPECT_FALSE(s->kept_page("", 20));
    auto pooled = ok(s->thread_page("", 20));
    auto kept = s->kept_page("", 20);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->threads, pooled.threads);
    EXPECT_FALSE(s->kept_page("", 19));

    const auto t = thread("new");
    say(t, "1", "U2", AuthorKind::Person, "news");
    EXPECT_FALSE(s->kept_page("", 20));
    pooled = ok(s->thread_page("", 20));
    EXPECT_EQ(pooled.threads.at(0).thread.id, t);
    kept = s->kept_page("", 20);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->threads, pooled.threads);
    EXPECT_EQ(kept->total, 51);
}

TEST(StoreQuickPage, AStoreInMemoryHasNoConnectionForIt) {
    testing::Opened memory(":memory:");
    auto quick = memory->thread_page_quick("", 20, std::chrono::seconds(60));
    EXPECT_FALSE(quick.page);
    EXPECT_FALSE(quick.over_budget);
}

TEST_F(StoreListings, APageReadsAThreadArchivedAnewFromItsNewArchive) {
    auto t = thread("1");
    say(t, "1", "U1", AuthorKind::Person, "before");
    ok(s->set_thread_hidden(t, true, "manual"));
    const auto first = ok(raw().one_value<std::int64_t>("SELECT archived_at FROM threads WHERE id = ?", t));
    EXPECT_EQ(ok(s->thread_page("", std::nullopt)).threads.at(0).last_message->text, "before");
    // Brought back by a message and archived again, as if within the same millisecond.
    ok(s->set_thread_hidden(t, false, "manual"));
    say(t, "2", "U1", AuthorKind::Person, "after");
    ok(s->set_thread_hidden(t, true, "manual"));
    sql("UPDATE threads SET archived_at = " + std::to_string(first) + " WHERE id = " + std::to_string(t));
    auto page = ok(s->thread_page("", std::nullopt));
    ASSERT_TRUE(page.threads.at(0).archived);
    EXPECT_EQ(page.threads.at(0).last_message->text, "after");
    EXPECT_EQ(page.threads.at(0).last, 2);
}

TEST_F(StoreListings, PeopleNeedAConnectOutsideTheBuiltInChat) {
    auto slack = thread("1");
    say(slack, "1", "U1");
    EXPECT_TRUE(one("", slack).people.empty());
    auto chat = thread("2", "tovik");
    say(chat, "1", "person-id");
    EXPECT_EQ(one("", chat).people, (std::vector<std::string>{"person-id"}));
    // Without read marks everything not written by the viewer is unread.
    EXPECT_EQ(one("person-id", chat).unread, 0);
    EXPECT_EQ(one("someone", chat).unread, 1);
}

TEST_F(StoreListings, FiltersByThreadIdBeforeSession) {
    auto a = thread("1"), b = thread("2");
    join(a, "s", "c");
    join(b, "s", "c");
    thread("3");
    EXPECT_EQ(ok(s->list_threads("", std::string("s"), std::nullopt)).size(), 2u);
    auto by_id = ok(s->list_threads("", std::string("s"), b));
    ASSERT_EQ(by_id.size(), 1u);
    EXPECT_EQ(by_id[0].thread.id, b);
    EXPECT_TRUE(ok(s->list_threads("", std::nullopt, 999)).empty());
}

TEST_F(StoreListings, ParticipantsUseEachMembershipsOwnConnect) {
    auto t = thread("1");
    join(t, "s1", "b");
    join(t, "s2", "a");
    join(thread("2"), "quiet", "a");
    say(t, "1", "U2");
    say(t, "2", "U1");
    sql("UPDATE entries SET at = n");  // U2 wrote first
    auto all = ok(s->participants(std::nullopt));
    EXPECT_EQ(all["s1"], (std::vector<std::string>{"slack:b:U2", "slack:b:U1"}));
    EXPECT_EQ(all["s2"], (std::vector<std::string>{"slack:a:U2", "slack:a:U1"}));
    EXPECT_TRUE(all.at("quiet").empty());
    EXPECT_FALSE(all.contains("nobody"));
    ok(s->set_thread_hidden(t, true, "manual"));
    EXPECT_EQ(ok(s->participants(std::string("s1"))), (std::map<std::string, std::vector<std::string>>{
                                                          {"s1", {"slack:b:U2", "slack:b:U1"}}}));
}

TEST_F(StoreListings, AutomaticTitles) {
    auto t = thread("1");
    auto none = ok(s->auto_title(999));
    EXPECT_FALSE(none.title);
    EXPECT_EQ(none.changes, 0);
    say(t, "1", "u");
    say(t, "2", "u");
    s.notices();
    ok(s->set_auto_title(t, "first", 0));
    auto a = ok(s->auto_title(t));
    EXPECT_EQ(a.title, "first");
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(a.changes, 0);
    say(t, "3", "u");
    ok(s->set_auto_title(t, "second", 1));
    a = ok(s->auto_title(t));
    EXPECT_EQ(a.n, 3);
    EXPECT_EQ(a.changes, 1);
    EXPECT_EQ(one("", t).thread.auto_title, "second");
}

}  // namespace
}  // namespace orvane::store
