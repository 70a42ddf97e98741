#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::Opened;
using testing::TempDir;
namespace bj = boost::json;

class StoreThreads : public testing::StoreTest {
protected:
};

TEST_F(StoreThreads, FindOrCreateKeepsTheFirstThread) {
    auto a = ok(s->open_thread("slack:T", "C1", "1.0", "first", "u1"));
    auto b = ok(s->open_thread("slack:T", "C1", "1.0", "second", "u2"));
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(b.title, "first");
    EXPECT_EQ(b.created_by, "u1");
    EXPECT_TRUE(s.notices().empty());
    auto other = ok(s->open_thread("tovik", "C1", "1.0", std::nullopt, std::nullopt));
    EXPECT_NE(other.id, a.id);
    EXPECT_EQ(ok(s->threads_at("C1", "1.0")).size(), 2u);
    EXPECT_EQ(ok(s->thread_at("slack:T", "C1", "1.0"))->id, a.id);
    EXPECT_FALSE(ok(s->thread_at("slack:T", "C1", "9")));
}

TEST_F(StoreThreads, OpeningAnExistingThreadWritesNothing) {
    ok(s->open_thread("slack:T", "C1", "1.0", "first", "u1"));
    // Another connection's data version moves with every commit made by anyone else.
    auto db = raw();
    auto version = [&] { return ok(db.one_value<std::int64_t>("PRAGMA data_version")); };
    const auto before = version();
    for (int i = 0; i < 3; ++i) ok(s->open_thread("slack:T", "C1", "1.0", std::nullopt, std::nullopt));
    EXPECT_EQ(version(), before);
    ok(s->open_thread("slack:T", "C1", "2.0", std::nullopt, std::nullopt));
    EXPECT_NE(version(), before);
}

TEST_F(StoreThreads, TheLogIsRestartedUnderAContinuousWriter) {
    // Commits of a page or two each, one after another, with the checkpointer asked along the way:
    // the log file grows to about the restart size and no further.
    auto db = raw();
    const auto page = ok(db.one_value<std::int64_t>("PRAGMA page_size"));
    const auto t = ok(s->open_thread("slack:T", "C1", "1.0", std::nullopt, std::nullopt)).id;
    const std::string text(1500, 'x');
    for (int i = 0; i < 3000; ++i) ok(s->insert_message(NewMessage(t, std::to_string(i), AuthorKind::Person, "U1", text)));
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), static_cast<std::uintmax_t>(4 * 1000 * page));
}

TEST_F(StoreThreads, ConcurrentOpenThreadForOneAddressMakesOneRow) {
    // Two connections (two stores on one file) race on the same addresses.
    Opened second(path);
    constexpr int rounds = 50;
    std::barrier sync(2);
    std::vector<std::int64_t> ids[2];
    auto racer = [&](Store* store, int me) {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            auto t = store->open_thread("slack:T", "C", std::to_string(i), "t" + std::to_string(me), std::nullopt);
            ids[me].push_back(t ? t->id : -1);
        }
    };
    std::thread t1(racer, s.store.get(), 0), t2(racer, second.store.get(), 1);
    t1.join();
    t2.join();
    EXPECT_EQ(ids[0], ids[1]);
    auto db = raw();
    EXPECT_EQ(ok(db.one_value<std::int64_t>("SELECT COUNT(*) FROM threads")), rounds);
}

TEST_F(StoreThreads, JoiningAnnouncesOnlyTheFirstTime) {
    auto t = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt));
    EXPECT_TRUE(ok(s->join_thread(t.id, "s1", "c1")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session s1", "Thread " + std::to_string(t.id) + " []"}));
    EXPECT_FALSE(ok(s->join_thread(t.id, "s1", "other")));
    EXPECT_TRUE(s.notices().empty());
    auto members = ok(s->thread_sessions(t.id));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].connect, "c1");
    ok(s->set_thread_title(t.id, "named"));
    ok(s->set_thread_title(999, "nobody"));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + std::to_string(t.id) + " []", "Thread 999 []"}));
    EXPECT_EQ(ok(s->get_thread(t.id))->title, "named");
}

TEST_F(StoreThreads, LatestThreadFollowsTheDeliveryMadeLast) {
    auto t1 = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt));
    auto t2 = ok(s->open_thread("slack:T", "C", "2", std::nullopt, std::nullopt));
    EXPECT_FALSE(ok(s->latest_thread("s")));
    ok(s->join_thread(t1.id, "s", "c1"));
    ok(s->join_thread(t2.id, "s", "c2"));
    // Joined last, but nothing heard yet: the thread joined last.
    EXPECT_EQ(ok(s->latest_thread("s"))->thread.id, ok(s->session_threads("s"))[0].thread.id);
    {
        auto db = raw();
        // The delivery made last is of an older message in thread 1.
        ok(db.exec("INSERT INTO deliveries (thread, n, session) VALUES (" + std::to_string(t2.id) + ", 5, 's');"
                   "INSERT INTO deliveries (thread, n, session) VALUES (" + std::to_string(t1.id) + ", 1, 's');"));
    }
    auto latest = ok(s->latest_thread("s"));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->thread.id, t1.id);
    EXPECT_EQ(latest->connect, "c1");
    auto found = ok(s->session_thread("s", "C", "2"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->connect, "c2");
}

TEST_F(StoreThreads, HomesAndChatsOfTheirOwn) {
    auto home = ok(s->open_thread_of("tovik", "chat", "h", std::nullopt, std::nullopt, std::string("s1")));
    auto own = ok(s->open_thread_of("tovik", "chat", "o", std::nullopt, std::nullopt, std::nullopt));
    ok(s->open_thread_of("slack:T", "C", "x", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(ok(s->home_chat("s1"))->id, home.id);
    EXPECT_FALSE(ok(s->home_chat("s2")));
    auto chats = ok(s->chats_of_their_own());
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].id, own.id);
}

TEST_F(StoreThreads, ThreadAndMembershipJson) {
    auto t = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt));
    EXPECT_EQ(json::write(to_json(t)), R"({"id":)" + std::to_string(t.id) +
                                           R"(,"surface":"slack:T","channel":"C","threadTs":"1","title":null,)"
                                           R"("createdBy":null,"createdAt":)" +
                                           std::to_string(t.created_at) + "}");
    t.auto_title = "auto";
    t.home = "h";
    t.hidden_at = 5;
    t.hidden_by = "auto";
    t.shown_at = 6;
    std::vector<std::string> keys;
    auto full = to_json(t);
    for (const auto& m : full.as_object()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "surface", "channel", "threadTs", "title", "autoTitle",
                                              "createdBy", "createdAt", "home", "hiddenAt", "hiddenBy", "shownAt"}));
    EXPECT_EQ(json::write(to_json(Membership{1, "s", "c", 2})),
              R"({"thread":1,"session":"s","connect":"c","joinedAt":2})");
}

TEST_F(StoreThreads, ProcessRecords) {
    ok(s->record_process(300, 1, "claude", "a"));
    ok(s->record_process(12, 2, "job", "b"));
    ok(s->record_process(45, 3, "codex", "c"));
    ok(s->record_process(45, 4, "codex", "c2", ProcessStart{"boot-1", 987'654}));
    EXPECT_EQ(s.notices().size(), 4u);
    auto rows = ok(s->list_processes());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].pgid, 12);
    EXPECT_EQ(rows[0].start, std::nullopt);
    EXPECT_EQ(rows[1], (ProcessRow{45, 4, "codex", "c2", ProcessStart{"boot-1", 987'654}}));
    EXPECT_EQ(rows[2].pgid, 300);
    EXPECT_EQ(json::write(to_json(rows[1])), R"({"pgid":45,"startedAt":4,"runtime":"codex","label":"c2"})");
    ok(s->forget_process(7));
    EXPECT_TRUE(s.notices().empty());
    ok(s->forget_process(12));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Processes"}));
}

TEST_F(StoreThreads, ProfileStatusKeepsCheckAndQuotaApart) {
    ok(s->set_profile_check("p", bj::parse(R"({"state":"ok"})")));
    ok(s->set_profile_quota("p", bj::parse(R"({"state":"ok","checkedAt":77})")));
    ok(s->set_profile_check("q", bj::parse(R"({"checkedAt":1.5})")));
    EXPECT_TRUE(s.notices().empty());
    auto db = raw();
    EXPECT_FALSE(ok(db.one_value<std::optional<std::int64_t>>("SELECT checked_at FROM profile_status WHERE profile = 'p'")));
    EXPECT_EQ(ok(db.one_value<std::int64_t>("SELECT quota_at FROM profile_status WHERE profile = 'p'")), 77);
    EXPECT_FALSE(ok(db.one_value<std::optional<std::int64_t>>("SELECT checked_at FROM profile_status WHERE profile = 'q'")));
    ok(db.exec("UPDATE profile_status SET check_json = 'not json' WHERE profile = 'p'"));
    auto all = ok(s->profile_status());
    auto p = std::find_if(all.begin(), all.end(), [](auto& x) { return x.profile == "p"; });
    ASSERT_NE(p, all.end());
    EXPECT_FALSE(p->check);
    ASSERT_TRUE(p->quota);
    EXPECT_EQ(p->quota->at("checkedAt").as_int64(), 77);
}

}  // namespace
}  // namespace orvane::store
