// Notices for the cloud: which turn ends and messages of the built-in chat become notices, for whom,
// and what they say.
#include "admin/notify.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "admin/admin.hpp"
#include "access.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "eventually.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin::notify {
namespace {

namespace bj = boost::json;

class Notices : public ::testing::Test, protected testing::Loop {
protected:
    Notices() {
        AdminWiring parts;
        parts.store = store;
        parts.names = std::make_shared<access::MemberNames>();
        api = AdminApi::create(io.get_executor(), std::move(parts));
        notifier = std::make_unique<Notifier>(api->weak_wiring(), store::now_ms());
    }

    // A session made by `creator` in a new built-in chat thread made by `thread_creator`.
    std::int64_t chat(std::string key, std::optional<std::string> creator, std::optional<std::string> thread_creator,
                      std::string surface = "tovik") {
        auto row = testing::session_row(key, "tovik");
        row.created_by = std::move(creator);
        if (!store->get_session(key).value()) {
            EXPECT_TRUE(store->insert_session(row));
        }
        auto id = store->open_thread(surface, "tovik", std::to_string(++threads) + ".0", std::nullopt, thread_creator)
                      .value()
                      .id;
        EXPECT_TRUE(store->join_thread(id, key, "tovik"));
        return id;
    }
    store::EntryRow say(std::int64_t thread, store::AuthorKind kind, std::string author, std::string text,
                        std::int64_t at = store::now_ms() + 60'000) {
        store::NewMessage m(thread, "m" + std::to_string(++messages), kind, author, text);
        m.at = at;
        auto n = store->insert_message(m).value().n;
        return store->entries_between(thread, n, n).value().at(0);
    }
    void end_turn(std::string key, std::string declared, std::string outcome = "ok",
                  std::optional<std::string> need = std::nullopt) {
        const auto id = key + "-t" + std::to_string(++turns);
        ASSERT_TRUE(store->start_turn_for(id, key, "user", {}));
        if (need) {
            ASSERT_TRUE(store->set_need(id, *need));
        }
        ASSERT_TRUE(store->end_turn(id, outcome, std::nullopt, declared, std::nullopt));
    }
    void changed(store::Change change) { ASSERT_TRUE(notifier->on_change(change)); }
    void thread_changed(std::int64_t id, std::vector<store::EntryRow> entries) {
        changed(store::Change::Thread{id, std::move(entries)});
    }
    std::vector<bj::object> sent() {
        std::vector<bj::object> out;
        while (auto got = receiver->try_recv())
            if (*got) out.push_back((*got)->as_object());
        return out;
    }

    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<AdminApi> api;
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<broadcast::Broadcast<Notice>::Receiver> receiver = outbox().subscribe(io.get_executor());
    int threads = 0, messages = 0, turns = 0;
};

TEST_F(Notices, AFinalTurnGivesOneDoneNoticePerThreadItPostedIn) {
    const auto first = chat("k", "b@x.test", "a@x.test");
    const auto second = chat("k", "b@x.test", std::nullopt);
    const auto quiet = chat("k", "b@x.test", std::nullopt);
    end_turn("k", "final");  // the turn's start is the earliest time a message can count from
    say(first, store::AuthorKind::Agent, "k", "first answer");
    say(second, store::AuthorKind::Agent, "k", "second answer");
    say(quiet, store::AuthorKind::Agent, "k", "old", 1);
    changed(store::Change::Session{"k"});
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("thread"), second);
    EXPECT_EQ(got[1].at("thread"), first);
    std::vector<std::string> keys;
    for (const auto& kv : got[1]) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"to", "kind", "session", "thread", "title", "by", "text", "at"}));
    EXPECT_EQ(got[1].at("to"), (bj::array{"a@x.test", "b@x.test"}));
    EXPECT_EQ(got[1].at("kind"), "done");
    EXPECT_EQ(got[1].at("session"), "k");
    EXPECT_EQ(got[1].at("text"), "first answer");
    EXPECT_EQ(got[1].at("title"), "（还没有消息）");
    EXPECT_EQ(got[0].at("to"), (bj::array{"b@x.test"}));

    // The same turn end announced again gives nothing more.
    changed(store::Change::Session{"k"});
    EXPECT_TRUE(sent().empty());
}

// The notices task as the station runs it: it takes the store's own changes and reads each
// session's statistics on the pool, and the turn ends are still told in the order they came.
TEST_F(Notices, TheTaskTellsTurnEndsInOrderReadingSessionsOnThePool) {
    boost::asio::thread_pool pool(2);
    AdminWiring parts;
    parts.store = store;
    parts.names = std::make_shared<access::MemberNames>();
    parts.pool = &pool;
    auto running = AdminApi::create(io.get_executor(), std::move(parts));
    Notifier::start(running->tasks(), running->weak_wiring());
    const auto one = chat("k", "b@x.test", "a@x.test");
    const auto two = chat("j", "b@x.test", "a@x.test");
    say(one, store::AuthorKind::Agent, "k", "from k");
    say(two, store::AuthorKind::Agent, "j", "from j");
    end_turn("k", "final");
    end_turn("j", "block", "ok", "a key");
    std::vector<bj::object> got;
    ASSERT_TRUE(testing::eventually([&] {
        step(std::chrono::milliseconds(5));
        for (auto& n : sent()) got.push_back(std::move(n));
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[0].at("session"), "k");
    EXPECT_EQ(got[0].at("kind"), "done");
    EXPECT_EQ(got[0].at("text"), "from k");
    EXPECT_EQ(got[1].at("session"), "j");
    EXPECT_EQ(got[1].at("kind"), "block");
    EXPECT_EQ(got[1].at("text"), "a key");
    running->tasks().stop();
    pool.join();
}

TEST_F(Notices, TurnEndsByDeclaredEndingAndOutcome) {
    struct Case {
        std::string declared, outcome;
        std::optional<std::string> need;
        std::optional<std::string> posted;  // the agent's text during the turn
        std::optional<std::string> kind, text;
    };
    const Case cases[] = {
        {"final", "ok", {}, {}, {}, {}},
        {"need_help", "ok", "which branch?", {}, "block", "which branch?"},
        {"need_help", "ok", {}, {}, "block", ""},
        {"need_help", "ok", "  ", "look here", "block", "look here"},
        {"final", "failed", {}, "done", {}, {}},
        {"need_help", "failed", {}, {}, "block", ""},
        {"final", "ok", {}, "  ", "done", "（文件）"},
        {"wait_for", "ok", {}, "later", {}, {}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto key = "k" + std::to_string(++i);
        const auto id = chat(key, "b@x.test", std::nullopt);
        end_turn(key, c.declared, c.outcome, c.need);
        if (c.posted) say(id, store::AuthorKind::Agent, key, *c.posted);
        changed(store::Change::Session{key});
        auto got = sent();
        SCOPED_TRACE(c.declared + "/" + c.outcome);
        if (!c.kind) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].at("kind"), bj::value(*c.kind));
        EXPECT_EQ(got[0].at("text"), bj::value(*c.text));
    }
}

TEST_F(Notices, MessagesGoToTheOtherMembersOnce) {
    // The creator alone follows the thread and writes: nobody to tell.
    const auto alone = chat("k1", "a@x.test", "a@x.test");
    thread_changed(alone, {say(alone, store::AuthorKind::Person, "a@x.test", "note to self")});
    EXPECT_TRUE(sent().empty());

    const auto shared = chat("k2", std::nullopt, std::nullopt);
    say(shared, store::AuthorKind::Person, "A@X.test", "hello");
    say(shared, store::AuthorKind::Person, "a@x.test", "again");
    say(shared, store::AuthorKind::Person, "local", "from the station");
    const auto entry = say(shared, store::AuthorKind::Person, "c@x.test", std::string(500, 'x'));
    thread_changed(shared, {entry});
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("to"), (bj::array{"a@x.test"}));
    EXPECT_EQ(got[0].at("kind"), "message");
    EXPECT_EQ(got[0].at("session"), "k2");
    EXPECT_EQ(got[0].at("by"), "c@x.test");
    EXPECT_EQ(got[0].at("text"), bj::value(std::string(400, 'x')));
    EXPECT_EQ(got[0].at("title"), "hello");

    // The author is left out whatever the letter case.
    thread_changed(shared, {say(shared, store::AuthorKind::Person, "A@x.TEST", "")});
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("to"), (bj::array{"c@x.test"}));
    EXPECT_EQ(got[0].at("text"), "（文件）");
}

TEST_F(Notices, AMessageAndAWarningInOneChange) {
    const auto id = chat("k", "b@x.test", std::nullopt);
    auto person = say(id, store::AuthorKind::Person, "a@x.test", "please fix");
    auto warning = say(id, store::AuthorKind::Tovik, "tovik", "\xE2\x9A\xA0\xEF\xB8\x8F");
    auto other = say(id, store::AuthorKind::Tovik, "tovik", "all good");
    thread_changed(id, {warning, person, other});
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("kind"), "message");
    EXPECT_EQ(got[0].at("to"), (bj::array{"b@x.test"}));
    EXPECT_EQ(got[1].at("kind"), "failed");
    EXPECT_EQ(got[1].at("by"), "");
    EXPECT_EQ(got[1].at("text"), "");
    EXPECT_EQ(got[1].at("to"), (bj::array{"a@x.test", "b@x.test"}));

    thread_changed(id, {say(id, store::AuthorKind::Tovik, "tovik", "\xE2\x9A\xA0\xEF\xB8\x8F  the turn failed \n")});
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("text"), "the turn failed");
}

TEST_F(Notices, NothingForHiddenSlackOrUnfollowedThreadsOrOldEvents) {
    const auto hidden = chat("k1", "b@x.test", std::nullopt);
    // Hidden after the message: a new message shows a hidden thread again.
    auto said = say(hidden, store::AuthorKind::Person, "a@x.test", "hi");
    ASSERT_TRUE(store->set_thread_hidden(hidden, true, "manual"));
    thread_changed(hidden, {said});
    const auto slack = chat("k2", "b@x.test", std::nullopt, "slack:c1");
    thread_changed(slack, {say(slack, store::AuthorKind::Person, "a@x.test", "hi")});
    const auto lonely = store->open_thread("tovik", "tovik", "x.0", std::nullopt, std::string("b@x.test")).value().id;
    thread_changed(lonely, {say(lonely, store::AuthorKind::Person, "a@x.test", "hi")});
    const auto id = chat("k3", "b@x.test", std::nullopt);
    thread_changed(id, {say(id, store::AuthorKind::Person, "a@x.test", "before the start", 1)});
    for (const auto& n : sent()) ADD_FAILURE() << json::write(n);

    // A turn that ended before the notifier started is never announced.
    end_turn("k3", "final");
    say(id, store::AuthorKind::Agent, "k3", "done");
    Notifier later{api->weak_wiring(), store::now_ms() + 60'000};
    ASSERT_TRUE(later.on_change(store::Change::Session{"k3"}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(Notices, WithoutAReceiverTurnEndsAreStillMarked) {
    const auto id = chat("k", "b@x.test", std::nullopt);
    end_turn("k", "final");
    say(id, store::AuthorKind::Agent, "k", "answer");
    receiver.reset();
    changed(store::Change::Session{"k"});
    receiver = outbox().subscribe(io.get_executor());
    changed(store::Change::Session{"k"});
    EXPECT_TRUE(sent().empty());
}

TEST(NoticeOutbox, OneForTheProcessWithRoomFor256) {
    auto& box = outbox();
    EXPECT_EQ(&box, &outbox());
    // Nobody listens: the notice goes nowhere, and publishing does not fail.
    box.send(boost::json::value(0));
    boost::asio::io_context io;
    auto rx = box.subscribe(io.get_executor());
    for (int i = 1; i <= 300; ++i) box.send(boost::json::value(i));
    auto lagged = rx->try_recv();
    ASSERT_TRUE(lagged && !*lagged);
    EXPECT_EQ(lagged->error().missed, 44u);
    auto next = rx->try_recv();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, boost::json::value(45));
}

}  // namespace
}  // namespace orvane::admin::notify
