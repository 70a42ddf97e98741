#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "runtime/uuid.hpp"
#include "eventually.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::Opened;
using testing::TempDir;
using testing::session_row;

class StoreSessions : public testing::StoreTest {
protected:
    std::int64_t count(const std::string& sql) { auto db = raw(); return ok(db.one_value<std::int64_t>(sql)); }
};

TEST_F(StoreSessions, RowsAndTheirJson) {
    ok(s->insert_session(session_row("a")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a"}));
    auto same_key = session_row("a");
    same_key.token = "another token";
    auto dup = s->insert_session(same_key);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: sessions.key");
    EXPECT_TRUE(s.notices().empty());

    auto a = ok(s->get_session("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(json::write(to_json(*a)),
              R"({"key":"a","connect":"c1","scope":"thread","title":null,"createdBy":null,"runtime":"claude",)"
              R"("profile":"p1","profilePinned":false,"model":null,"effort":null,"runtimeSessionId":null,)"
              R"("workspace":"/w","running":false,"createdAt":1,"lastActiveAt":1,"archivedAt":null,)"
              R"("archivedBy":null,"shownAt":null})");
    EXPECT_EQ(ok(s->session_by_token("token-a"))->key, "a");
    EXPECT_FALSE(ok(s->get_session("zz")));
    EXPECT_EQ(ok(s->told_notes("a")), 8);

    auto b = session_row("b");
    b.scope = SessionScope::All;
    b.cwd = "/w/sub";
    b.last_active_at = 5;
    ok(s->insert_session(b));
    {
        auto db = raw();
        ok(db.exec("UPDATE sessions SET scope = 'ALL' WHERE key = 'a'"));
    }
    auto all = ok(s->list_sessions());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].key, "b");
    EXPECT_EQ(all[0].scope, SessionScope::All);
    EXPECT_EQ(all[1].scope, SessionScope::Thread);  // only exactly "all" is all
    EXPECT_EQ(to_json(all[0]).as_object().at("cwd").as_string(), "/w/sub");
}

TEST_F(StoreSessions, TokensAreKnownFromInsertAndOpeningAndForgottenOnDelete) {
    ok(s->insert_session(session_row("a")));
    ok(s->insert_session(session_row("b")));
    auto twin = session_row("a");  // a refused insert teaches nothing
    twin.token = "token-twin";
    EXPECT_FALSE(s->insert_session(twin));
    ok(s->delete_session("b"));
    Opened reopened(path);  // reads the tokens as stored
    for (auto* store : {s.store.get(), reopened.store.get()}) {
        ASSERT_TRUE(store);
        EXPECT_EQ(ok(store->session_key_by_token("token-a")), "a");
        EXPECT_FALSE(ok(store->session_key_by_token("token-b")));
        EXPECT_FALSE(ok(store->session_key_by_token("token-twin")));
        EXPECT_FALSE(ok(store->session_key_by_token("")));
    }
}

TEST_F(StoreSessions, ASessionWithItsOwnChatIsOneWriteAnnouncedAsItsSteps) {
    auto row = session_row("tovik:c-1", "tovik");
    row.title = "the work";
    const OwnChat chat{"100.000001", "a@x.test", "100.000002", "continued"};
    auto made = ok(s->insert_session_with_chat(row, chat));
    const auto id = std::to_string(made.id);
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session tovik:c-1", "Session tovik:c-1", "Thread " + id + " []",
                                                     "Thread " + id + " [1]", "Read a@x.test " + id + " 1"}));
    EXPECT_EQ(made.surface, "tovik");
    EXPECT_EQ(made.thread_ts, "100.000001");
    EXPECT_EQ(made.title, "the work");
    EXPECT_EQ(made.created_by, "a@x.test");
    EXPECT_EQ(ok(s->home_chat("tovik:c-1"))->id, made.id);
    EXPECT_EQ(ok(s->thread_sessions(made.id)).at(0).session, "tovik:c-1");
    auto note = ok(s->message_at(made.id, "100.000002"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->author_kind, AuthorKind::Tovik);
    EXPECT_EQ(note->text, "continued");
    EXPECT_EQ(ok(s->unread_count("a@x.test", made.id)), 0);
    EXPECT_EQ(ok(s->session_key_by_token("token-tovik:c-1")), "tovik:c-1");
}

TEST_F(StoreSessions, ASessionWithItsOwnChatThatFailsMidwayLeavesNothing) {
    sql("CREATE TRIGGER no_reads BEFORE INSERT ON reads BEGIN SELECT RAISE(FAIL, 'reads are closed'); END");
    const OwnChat chat{"100.000001", "a@x.test", "100.000002", "continued"};
    auto failed = s->insert_session_with_chat(session_row("tovik:c-1", "tovik"), chat);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "reads are closed");
    EXPECT_TRUE(s.notices().empty());
    EXPECT_FALSE(ok(s->get_session("tovik:c-1")));
    EXPECT_FALSE(ok(s->session_key_by_token("token-tovik:c-1")));
    EXPECT_FALSE(ok(s->thread_at("tovik", "TOVIK", "100.000001")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread_sessions"), 0);
}

TEST_F(StoreSessions, UpdatesAnnounceEvenWhenNothingChangedButTouchIsSilent) {
    ok(s->insert_session(session_row("a")));
    s.notices();
    ok(s->set_title("a", "t"));
    ok(s->set_title("a", "t"));
    ok(s->set_session_model("a", "m", std::nullopt));
    ok(s->set_session_profile("a", "p2", true));
    ok(s->update_session("UPDATE sessions SET running = ?1, last_active_at = ?2 WHERE key = ?3",
                         {std::int64_t{1}, std::int64_t{99}, std::string("a")}, "a"));
    EXPECT_EQ(s.notices(), std::vector<std::string>(5, "Session a"));
    ok(s->touch("a"));
    EXPECT_TRUE(s.notices().empty());
    auto a = *ok(s->get_session("a"));
    EXPECT_EQ(a.title, "t");
    EXPECT_EQ(a.model, "m");
    EXPECT_EQ(a.profile, "p2");
    EXPECT_TRUE(a.profile_pinned);
    EXPECT_TRUE(a.running);
    EXPECT_GT(a.last_active_at, 99);
    EXPECT_FALSE(s->update_session("UPDATE sessions SET nope = 1 WHERE key = ?", {std::string("a")}, "a"));
    EXPECT_TRUE(s.notices().empty());
}

TEST_F(StoreSessions, DeletingASessionKeepsSharedThreadsAndDropsItsOwn) {
    ok(s->insert_session(session_row("a")));
    ok(s->insert_session(session_row("b")));
    auto shared = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt));
    auto own = ok(s->open_thread("slack:T", "C", "2", std::nullopt, std::nullopt));
    auto archived = ok(s->open_thread("slack:T", "C", "3", std::nullopt, std::nullopt));
    ok(s->join_thread(shared.id, "a", "c1"));
    ok(s->join_thread(shared.id, "b", "c1"));
    ok(s->join_thread(own.id, "a", "c1"));
    ok(s->join_thread(archived.id, "a", "c1"));
    for (auto t : {shared.id, own.id, archived.id}) {
        NewMessage m(t, "m1", AuthorKind::Agent, "a", "hello");
        ok(s->insert_message(m));
    }
    ok(s->set_thread_hidden(archived.id, true, "manual"));
    auto file = s->archive_dir() / "threads" / (std::to_string(archived.id) + ".jsonl.zst");
    ASSERT_TRUE(std::filesystem::exists(file));
    ok(s->start_turn_for("t1", "a", "input", {}));
    {
        auto db = raw();
        auto own_id = std::to_string(own.id);
        ok(db.exec("INSERT INTO reads VALUES ('v', " + own_id + ", 1, 1);"
                   "INSERT INTO items VALUES (" + own_id + ", 'k', 'a', 't', 's', NULL, NULL, NULL, NULL, 1, 1);"
                   "INSERT INTO dismissed VALUES ('v', " + own_id + ", 1, 1);"
                   "INSERT INTO closed_cards VALUES (" + own_id + ", 1, 'v', 1);"
                   "INSERT INTO kept_chats VALUES ('v', " + own_id + ");"
                   "INSERT INTO usage (id, at, session, runtime, input, cache_read, cache_write, cache_write_long, "
                   "output) VALUES ('u1', 1, 'a', 'claude', 1, 0, 0, 0, 1);"
                   "INSERT INTO pins VALUES ('v', 'a', 1);"));
    }
    s.notices();
    ok(s->delete_session("a"));
    // Deleted in the order the session joined them; the shared one stays with its entries.
    auto notices = s.notices();
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], "SessionRemoved a");
    EXPECT_EQ(notices[3], "Thread " + std::to_string(shared.id) + " []");
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "ThreadRemoved " + std::to_string(own.id)), 1);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "ThreadRemoved " + std::to_string(archived.id)), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(ok(s->get_thread(own.id)));
    EXPECT_TRUE(ok(s->get_thread(shared.id)));
    EXPECT_EQ(ok(s->last_entry(shared.id)), 1);
    for (const char* table : {"reads", "items", "dismissed", "closed_cards", "kept_chats", "turns", "pins"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM usage"), 1);  // spending is kept
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread_sessions"), 1);

    ok(s->delete_session("nobody"));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"SessionRemoved nobody"}));
}

TEST_F(StoreSessions, StatisticsInOneQuery) {
    ok(s->insert_session(session_row("a")));
    ok(s->insert_session(session_row("idle")));
    auto t = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt));
    ok(s->join_thread(t.id, "a", "c1"));
    std::string long_text;
    for (int i = 0; i < 301; ++i) long_text += "字";
    auto first = ok(s->insert_message(NewMessage(t.id, "m1", AuthorKind::Person, "u", long_text)));
    auto second = ok(s->insert_message(NewMessage(t.id, "m2", AuthorKind::Person, "u", "later")));
    ok(s->deliver(t.id, first.n, {"a"}));
    ok(s->deliver(t.id, second.n, {"a"}));
    {
        auto db = raw();
        ok(db.exec("UPDATE deliveries SET delivered_at = 5 WHERE n = 1"));  // delivered still counts as first
    }
    ok(s->start_turn_for("t1", "a", "input", {}));
    ok(s->end_turn("t1", "completed", std::nullopt, std::string("need_decision"), std::nullopt));
    auto stats = ok(s->session_stats(std::nullopt));
    ASSERT_EQ(stats.size(), 2u);
    auto a = std::find_if(stats.begin(), stats.end(), [](auto& x) { return x.key == "a"; });
    EXPECT_EQ(a->turns, 1);
    EXPECT_EQ(a->pending, 1);
    EXPECT_EQ(a->first_text, long_text.substr(0, 300 * 3));
    ASSERT_TRUE(a->last);
    EXPECT_EQ(a->last->ending, "need_help");
    EXPECT_EQ(a->last->declared, "block");
    auto idle = ok(s->session_stats(std::string("idle")));
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_FALSE(idle[0].last);
    EXPECT_FALSE(idle[0].first_text);
    EXPECT_TRUE(ok(s->session_stats(std::string("nobody"))).empty());
}

// Every session's statistics read together match each one's read alone, for sessions whose
// statistics differ in every part.
TEST_F(StoreSessions, StatisticsOfAllMatchEachOnesOwn) {
    for (const char* key : {"idle", "busy", "running", "lost first", "none shown"}) ok(s->insert_session(session_row(key)));
    auto t1 = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt)).id;
    auto t2 = ok(s->open_thread("slack:T", "C", "2", std::nullopt, std::nullopt)).id;
    auto say = [&](std::int64_t thread, const std::string& ts, const std::string& text) {
        return ok(s->insert_message(NewMessage(thread, ts, AuthorKind::Person, "u", text))).n;
    };
    const auto a = say(t1, "a", "first of one");
    const auto b = say(t2, "b", "first of two");
    const auto c = say(t1, "c", "later");
    // "busy": its first delivery (by order of delivery, not of thread) was edited since; one of
    // three is delivered; two turns, the last ended with a declared ending about a message.
    ok(s->deliver(t2, b, {"busy"}));
    ok(s->deliver(t1, a, {"busy", "running"}));
    ok(s->deliver(t1, c, {"busy"}));
    ok(s->edit_message("slack:T", "C", "2", "b", "first of two, edited"));
    ok(s->mark_delivered("busy", {{t2, b}}));
    ok(s->start_turn_for("b1", "busy", "input", {}));
    ok(s->end_turn("b1", "completed", std::nullopt, std::string("final"), std::nullopt));
    ok(s->start_turn_for("b2", "busy", "input", {}));
    ok(s->end_turn("b2", "completed", std::string("detail"), std::string("need_decision"), std::nullopt));
    ok(s->set_about("b2", TurnAbout{t1, c, "c"}));
    // "running": one turn not ended.
    ok(s->start_turn_for("r1", "running", "input", {}));
    // "lost first": its first delivery names no message (as when the thread's entries were
    // archived); the first that does counts.
    ok(s->deliver(t1, 77, {"lost first", "none shown"}));
    ok(s->deliver(t1, c, {"lost first"}));

    std::map<std::string, SessionStats> all;
    for (auto& row : ok(s->session_stats(std::nullopt))) all.emplace(row.key, std::move(row));
    ASSERT_EQ(all.size(), 5u);
    for (const auto& [key, together] : all) {
        auto alone = ok(s->session_stats(key));
        ASSERT_EQ(alone.size(), 1u) << key;
        EXPECT_EQ(together.turns, alone[0].turns) << key;
        EXPECT_EQ(together.pending, alone[0].pending) << key;
        EXPECT_EQ(together.first_text, alone[0].first_text) << key;
        EXPECT_EQ(together.last, alone[0].last) << key;
    }
    const auto& busy = all.at("busy");
    EXPECT_EQ(busy.turns, 2);
    EXPECT_EQ(busy.pending, 2);
    EXPECT_EQ(busy.first_text, "first of two, edited");
    ASSERT_TRUE(busy.last);
    EXPECT_EQ(busy.last->ending, "need_help");
    EXPECT_EQ(busy.last->detail, "detail");
    EXPECT_TRUE(busy.last->about);
    EXPECT_EQ(all.at("running").turns, 1);
    EXPECT_EQ(all.at("running").first_text, "first of one");
    ASSERT_TRUE(all.at("running").last);
    EXPECT_FALSE(all.at("running").last->ended_at);
    EXPECT_EQ(all.at("lost first").first_text, "later");
    EXPECT_EQ(all.at("lost first").pending, 2);
    EXPECT_FALSE(all.at("none shown").first_text);
    EXPECT_EQ(all.at("idle").turns, 0);
    EXPECT_FALSE(all.at("idle").last);
}

TEST(RuntimeUuid, VersionFourInLowerCase) {
    auto a = runtime::uuid(), b = runtime::uuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(a, "00000000-0000-4000-8000-000000000000");
}

// While a long operation holds the store's lock (here a job listing whose visitor waits), agents'
// token checks and the long reads of views and listings still answer, with what was committed.
TEST_F(StoreSessions, TokenChecksAndLongReadsDoNotWaitForTheStoresLock) {
    ok(s->insert_session(session_row("a")));
    const auto t = ok(s->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt)).id;
    ok(s->join_thread(t, "a", "c"));
    ok(s->insert_message(NewMessage(t, "1", AuthorKind::Person, "U1", "hello")));
    ok(s->set_thread_hidden(t, true, "manual"));  // an archived thread's writers come from its archive
    JobRow job;
    job.id = "j1";
    job.session = "a";
    job.token = "job-token";
    job.state = "running";
    job.log = "/logs/j1";
    ok(s->insert_job(job));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding = false;
    auto holder = std::async(std::launch::async, [&] {
        return s->each_job(std::nullopt, [&](const JobRow&) {
            holding = true;
            released.wait();
        });
    });
    ASSERT_TRUE(orvane::testing::eventually([&] { return holding.load(); }));

    const std::vector<std::pair<std::string, std::function<bool()>>> reads{
        {"a token check", [&] { return ok(s->session_key_by_token("token-a")) == "a"; }},
        {"every session", [&] { return ok(s->list_sessions()).size() == 1; }},
        {"every session's key", [&] { return ok(s->session_keys()).size() == 1; }},
        {"every session's statistics", [&] { return ok(s->session_stats(std::nullopt)).size() == 1; }},
        {"every session's participants",
         [&] { return ok(s->participants(std::nullopt)) == std::map<std::string, std::vector<std::string>>{{"a", {"slack:c:U1"}}}; }},
        {"a listing", [&] { return ok(s->list_threads("", std::nullopt, std::nullopt)).size() == 1; }},
        {"a page", [&] { return ok(s->thread_page("", 20)).total == 1; }},
        {"unread counts", [&] { return ok(s->unread_counts("me")).at(t) == 1; }},
    };
    // One after another, as a pool thread would read them.
    std::vector<std::string> answered;
    std::mutex answered_mu;
    auto reader = std::async(std::launch::async, [&] {
        for (const auto& [what, read] : reads) {
            const bool right = read();
            std::lock_guard lk(answered_mu);
            answered.push_back(what + (right ? "" : " (wrong)"));
        }
    });
    auto all_answered = [&] {
        std::lock_guard lk(answered_mu);
        return answered.size() == reads.size();
    };
    orvane::testing::eventually(all_answered);
    {
        std::lock_guard lk(answered_mu);
        std::vector<std::string> want;
        for (const auto& [what, read] : reads) want.push_back(what);
        EXPECT_EQ(answered, want) << "a read waited for the store's lock, or answered wrong";
    }
    release.set_value();
    reader.get();
    ok(holder.get());
}

}  // namespace
}  // namespace orvane::store
