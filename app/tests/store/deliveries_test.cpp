#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::session_row;

class StoreDeliveries : public testing::StoreTest {
protected:
    std::int64_t thread = ok(s->open_thread("slack:T", "C", "root", std::nullopt, std::nullopt)).id;
    std::string T = std::to_string(thread);

    void SetUp() override {
        for (const char* k : {"a", "b"}) {
            ok(s->insert_session(session_row(k)));
            ok(s->join_thread(thread, k, "c1"));
        }
        s.notices();
    }
    std::int64_t say(const std::string& ts, const std::string& author = "u1", AuthorKind kind = AuthorKind::Person) {
        return ok(s->insert_message(NewMessage(thread, ts, kind, author, "text " + ts))).n;
    }
    std::vector<std::int64_t> pending(const char* session) {
        std::vector<std::int64_t> out;
        for (auto& p : ok(s->pending_messages(session))) out.push_back(p.message.n);
        return out;
    }
};

TEST_F(StoreDeliveries, DeliverQueuesOnlyWhatIsNew) {
    auto n = say("1");
    s.notices();
    EXPECT_EQ(ok(s->deliver(thread, n, {"a"})), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ok(s->deliver(thread, n, {"a", "b"})), (std::vector<std::string>{"b"}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a", "Session b"}));
    ok(s->mark_delivered("a", {{thread, n}}));
    EXPECT_TRUE(ok(s->deliver(thread, n, {"a", "b"})).empty());
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a"}));  // the marking only
    EXPECT_TRUE(pending("a").empty());  // still delivered
}

TEST_F(StoreDeliveries, QueueOrderMarksAndEdits) {
    auto n1 = say("1"), n2 = say("2"), n3 = say("3");
    for (auto n : {n1, n2, n3}) ok(s->deliver(thread, n, {"a"}));
    EXPECT_EQ(pending("a"), (std::vector<std::int64_t>{n1, n2, n3}));
    auto first = ok(s->pending_messages("a")).at(0);
    EXPECT_EQ(first.surface, "slack:T");
    EXPECT_EQ(first.thread_ts, "root");
    EXPECT_EQ(first.connect, "c1");
    ok(s->edit_message("slack:T", "C", "root", "3", "edited"));
    EXPECT_EQ(ok(s->pending_messages("a")).back().message.text, "edited");
    s.notices();
    ok(s->mark_delivered("a", {{thread, n1}, {thread, n2}}));
    ok(s->mark_delivered("a", {{thread, n1}}));  // already delivered: keeps its time, still announces
    ok(s->mark_delivered("a", {}));             // nothing to do: silent
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a", "Session a"}));
    EXPECT_EQ(pending("a"), (std::vector<std::int64_t>{n3}));
    EXPECT_EQ(ok(s->heard_threads("a")), (std::vector<std::int64_t>{thread}));
    ok(s->mark_undelivered("a", {{thread, n1}}));
    EXPECT_EQ(pending("a"), (std::vector<std::int64_t>{n1, n3}));  // back at its earlier place
    EXPECT_EQ(ok(s->sessions_with_pending()), (std::vector<std::string>{"a"}));
    // An archived thread's messages are not in the view: they stay pending but are not listed.
    ok(s->set_thread_hidden(thread, true, "manual"));
    EXPECT_TRUE(pending("a").empty());
    EXPECT_EQ(ok(s->sessions_with_pending()), (std::vector<std::string>{"a"}));
}

TEST_F(StoreDeliveries, APostIsStoredQueuedAndAnnouncedAsItsStepsOneByOneWere) {
    auto a_before = ok(s->get_session("a"))->last_active_at;
    auto posted = ok(s->post_message(NewMessage(thread, "1", AuthorKind::Person, "u1", "hi")));
    EXPECT_EQ(posted.n, 1);
    EXPECT_EQ(posted.queued, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " [1]", "Session a", "Session b"}));
    EXPECT_EQ(pending("b"), (std::vector<std::int64_t>{1}));
    EXPECT_GT(ok(s->get_session("a"))->last_active_at, a_before);
    // The same ts again: nothing new to store or queue.
    posted = ok(s->post_message(NewMessage(thread, "1", AuthorKind::Person, "u1", "hi")));
    EXPECT_EQ(posted.n, 1);
    EXPECT_TRUE(posted.queued.empty());
    EXPECT_TRUE(s.notices().empty());
    // A post to a hidden thread brings it back with its rows, then shows it, as an insert does.
    ok(s->set_thread_hidden(thread, true, "manual"));
    s.notices();
    posted = ok(s->post_message(NewMessage(thread, "2", AuthorKind::Person, "u1", "back")));
    EXPECT_EQ(posted.n, 2);
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " [2]", "Thread " + T + " []", "Session a",
                                                     "Session b"}));
    EXPECT_EQ(pending("a"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(ok(s->get_thread(thread))->hidden_at);
}

TEST_F(StoreDeliveries, APostThatFailsMidwayLeavesNeitherTheMessageNorADelivery) {
    sql("CREATE TRIGGER no_b BEFORE INSERT ON deliveries WHEN NEW.session = 'b' BEGIN SELECT RAISE(FAIL, 'closed'); "
        "END");
    auto a_before = ok(s->get_session("a"))->last_active_at;
    auto failed = s->post_message(NewMessage(thread, "1", AuthorKind::Person, "u1", "hi"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "closed");
    EXPECT_EQ(ok(s->last_entry(thread)), 0);
    EXPECT_TRUE(pending("a").empty());
    EXPECT_EQ(ok(s->get_session("a"))->last_active_at, a_before);
    EXPECT_TRUE(s.notices().empty());
    // The post retried is stored once.
    sql("DROP TRIGGER no_b");
    EXPECT_EQ(ok(s->post_message(NewMessage(thread, "1", AuthorKind::Person, "u1", "hi"))).n, 1);
    EXPECT_EQ(pending("a"), (std::vector<std::int64_t>{1}));
}

TEST_F(StoreDeliveries, APostForOneSurfaceLeavesOtherThreadsAndUnknownOnesAlone) {
    for (auto id : {thread, thread + 1000}) {
        EXPECT_FALSE(ok(s->post_message_in("tovik", NewMessage(id, "1", AuthorKind::Person, "u1", "hi"))));
        EXPECT_EQ(ok(s->last_entry(id)), 0);
    }
    EXPECT_TRUE(pending("a").empty());
    EXPECT_TRUE(s.notices().empty());
    // Into a thread of its surface it is the post, archived thread and all.
    ok(s->set_thread_hidden(thread, true, "manual"));
    s.notices();
    auto posted = ok(s->post_message_in("slack:T", NewMessage(thread, "1", AuthorKind::Person, "u1", "hi")));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->n, 1);
    EXPECT_EQ(posted->queued, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + T + " [1]", "Thread " + T + " []", "Session a",
                                                     "Session b"}));
}

TEST_F(StoreDeliveries, ReadMarksNeverMoveBack) {
    EXPECT_EQ(ok(s->set_read("v", thread, 10)), 10);
    EXPECT_EQ(ok(s->set_read("v", thread, 4)), 10);
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Read v " + T + " 10", "Read v " + T + " 10"}));
    EXPECT_TRUE(ok(s->last_read_at(thread)));
    EXPECT_FALSE(ok(s->last_read_at(999)));
}

TEST_F(StoreDeliveries, UnreadCountsSkipTheViewersOwnMessages) {
    say("1", "U-mine");                       // the viewer's claimed Slack id
    say("2", "someone");
    say("3", "a", AuthorKind::Agent);
    say("4", "me");                           // the viewer's own id
    say("5", "odd\"name\\", AuthorKind::Person);
    ok(s->edit_message("slack:T", "C", "root", "2", "edits are not messages"));
    ok(s->set_slack_identity("me", "U-mine", true));
    ok(s->set_slack_identity("me", "odd\"name\\", true));
    EXPECT_EQ(ok(s->unread_count("me", thread)), 2);  // someone's and the agent's
    ok(s->set_read("me", thread, 2));
    EXPECT_EQ(ok(s->unread_count("me", thread)), 1);
    EXPECT_EQ(ok(s->unread_count("me", 999)), 0);
    ok(s->set_thread_hidden(thread, true, "manual"));
    EXPECT_EQ(ok(s->unread_count("me", thread)), 1);  // the same from the archive
    // In the built-in chat only the viewer's own id counts as theirs.
    auto chat = ok(s->open_thread("tovik", "chat", "1", std::nullopt, std::nullopt)).id;
    ok(s->insert_message(NewMessage(chat, "1", AuthorKind::Person, "U-mine", "x")));
    ok(s->insert_message(NewMessage(chat, "2", AuthorKind::Person, "me", "y")));
    EXPECT_EQ(ok(s->unread_count("me", chat)), 1);
}

}  // namespace
}  // namespace orvane::store
