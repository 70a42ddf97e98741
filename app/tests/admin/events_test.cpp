// The event streams: change marks, the streams' frames and their bound, what each store change sends
// to whom, the flusher's coalescing, the ticker's pings, host facts and quota refreshes (on a clock
// the test moves), job logs, the follow lists of GET /events, and stored texts that are not UTF-8 in
// every answer and frame that shows them.
#include "admin/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "admin/checks.hpp"
#include "admin/views.hpp"
#include "admin_ask.hpp"
#include "asio_test.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "live.hpp"
#include "log_capture.hpp"
#include "login.hpp"
#include "manual_time.hpp"
#include "quota.hpp"
#include "session_row.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin::events {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(Events, MarksFoldIntoOnePendingRecordAndOneWakeUp) {
    asio::io_context io;
    auto events = Events::create(io.get_executor(), {});
    EXPECT_EQ(events->next_id, 1u);
    EXPECT_TRUE(events->take_pending().empty());

    events->rows_changed("a@x.test");
    events->rows_changed("a@x.test");
    events->rows_changed(std::nullopt);
    // From another thread too: marks never wait.
    std::thread([&] {
        for (int i = 0; i < 100; ++i) events->overview_changed();
    }).join();

    int wakes = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                co_await events->woken();
                ++wakes;
            }
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(wakes, 1);

    auto pending = events->take_pending();
    EXPECT_EQ(pending.rows, (std::set<std::string, std::less<>>{"a@x.test"}));
    EXPECT_TRUE(pending.all_rows);
    EXPECT_TRUE(pending.overview);
    EXPECT_TRUE(pending.sessions.empty());
    EXPECT_TRUE(events->take_pending().empty());

    // A mark while the flusher waits ends that wait.
    events->overview_changed();
    io.poll();
    EXPECT_EQ(wakes, 2);
}

TEST(EventFrames, FramesAreEventDataAndTwoLineFeeds) {
    EXPECT_EQ(*frame("read", bj::object{{"viewer", "a@x.test"}, {"thread", 3}, {"n", 4}}),
              "event: read\ndata: {\"viewer\":\"a@x.test\",\"thread\":3,\"n\":4}\n\n");
    EXPECT_EQ(*frame("usage", bj::object{}), "event: usage\ndata: {}\n\n");
    EXPECT_EQ(kRetry.size(), 13u);
    EXPECT_EQ(kPing.size(), 8u);
}

// A timeline's frame is its message's JSON with the key last; one over the limit keeps only its
// newest entries that fit, starting later, and one that fits none keeps none.
TEST(LiveFrames, ATimelineIsItsJsonWithTheKeyOrItsNewestEntriesThatFit) {
    live::LiveMessage::Timeline timeline;
    timeline.start = 5;
    for (int i = 0; i < 10; ++i) {
        transcript::TimelineEntry e;
        e.text = "entry " + std::to_string(i) + std::string(100, 'x');
        timeline.entries.push_back(std::move(e));
    }
    timeline.usage.model_calls = 3;
    // The frame the message had as a whole tree of JSON.
    auto as_tree = [](const live::LiveMessage& m) {
        auto value = live::to_json(m);
        value.as_object()["key"] = "K\"1";
        return *frame("live", value);
    };
    const live::LiveMessage whole{timeline};
    EXPECT_EQ(*live_frame(whole, "K\"1"), as_tree(whole));

    auto newest = [&](std::size_t kept) {
        auto cut = timeline;
        cut.start += cut.entries.size() - kept;
        cut.entries.erase(cut.entries.begin(), cut.entries.end() - static_cast<std::ptrdiff_t>(kept));
        return as_tree(live::LiveMessage{cut});
    };
    for (std::size_t kept : {9u, 3u, 1u, 0u}) {
        const auto want = newest(kept);
        EXPECT_EQ(*live_frame(whole, "K\"1", want.size()), want) << kept;
        if (kept > 0) {
            EXPECT_EQ(*live_frame(whole, "K\"1", newest(kept + 1).size() - 1), want) << kept;
        }
    }
    EXPECT_EQ(*live_frame(whole, "K\"1", 1), newest(0));
    // Other messages are never cut.
    const live::LiveMessage steps{live::LiveMessage::Steps{}};
    EXPECT_EQ(*live_frame(steps, "K\"1", 1), as_tree(steps));
}

constexpr std::string_view kConfig = R"({"profiles":[
  {"id":"p1","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p1"},
  {"id":"p2","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p2"}
]})";

const access::Viewer kA{.sub = "sa", .email = "a@x.test", .name = "A", .role = "member", .workspace = "w", .device = "d"};
const access::Viewer kB{.sub = "sb", .email = "b@x.test", .name = "B", .role = "member", .workspace = "w", .device = "d"};

// One stream as a client reads it.
struct Stream {
    Answer answer;
    std::vector<std::string> frames;
    bool ended = false;

    // The data of every frame of the event, in order.
    std::vector<bj::value> data(std::string_view name) const {
        std::vector<bj::value> out;
        const std::string head = "event: " + std::string(name) + "\ndata: ";
        for (const auto& f : frames)
            if (f.starts_with(head)) out.push_back(bj::parse(f.substr(head.size())));
        return out;
    }
    std::size_t count(std::string_view name) const { return data(name).size(); }
};

class EventsTest : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override {
        put(dir / "config.json", kConfig);
        auto settings = settings::Settings::open(dir / "config.json", dir);
        ASSERT_TRUE(settings) << settings.error().full();
        auto opened = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        parts.settings = *settings;
        parts.store = store;
        parts.pool = &pool;
        parts.events_time = time.time();
        parts.host_facts = [this](std::filesystem::path) -> asio::awaitable<bj::value> {
            bj::value now;
            {
                std::lock_guard lock(host_mutex);
                now = host;
            }
            co_return now;
        };
    }
    void TearDown() override {
        streams.clear();
        if (api_) run(api_->shutdown());
        pool.join();
    }

    AdminApi& api() {
        if (!api_) api_ = AdminApi::create(io.get_executor(), parts);
        return *api_;
    }
    Events& events() { return *api().workings().features.events; }

    // Opens a stream and reads it as it comes; a stream that is `stalled` is never read.
    std::shared_ptr<Stream> open(const access::Viewer& v, Asks asks = {}, bool stalled = false) {
        auto s = std::make_shared<Stream>();
        s->answer = run(events().open(v, std::move(asks)));
        if (!stalled) asio::co_spawn(io, read(s), asio::detached);
        streams.push_back(s);
        return s;
    }
    static asio::awaitable<void> read(std::shared_ptr<Stream> s) {
        for (;;) {
            auto f = co_await s->answer.stream->next();
            if (!f || !*f) break;
            s->frames.push_back(std::move(**f));
        }
        s->ended = true;
    }

    // Moves the clock one tick on and waits until the ticker took it and waits again.
    void tick(std::chrono::milliseconds by = 1s) {
        time.advance(by);
        ASSERT_TRUE(until([&] { return !time.waits().empty(); }));
        // The ticker's step runs on the loop before its next wait: let it finish the step.
        run(asio::post(io, asio::use_awaitable));
    }
    void session(std::string key) {
        auto row = testing::session_row(std::move(key));
        row.created_by = "a@x.test";
        ASSERT_TRUE(store->insert_session(row));
    }
    std::size_t client_count() {
        return events().clients.size();
    }

    asio::thread_pool pool{2};
    testing::ManualTime time;
    AdminWiring parts;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<AdminApi> api_;
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<std::string> probed;
    std::mutex host_mutex;
    bj::value host = bj::object{{"cpu", 1}, {"checkedAt", 1}, {"uptimeSec", 1}};
};

TEST_F(EventsTest, AStreamStartsWithTheRetryAdviceAndTheHeadersAndPingsEvery25Seconds) {
    auto s = open(kA);
    EXPECT_EQ(s->answer.status(), 200u);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : s->answer.head) headers.emplace_back(f.name_string(), f.value());
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/event-stream"},
                                                                          {"cache-control", "no-store"},
                                                                          {"connection", "keep-alive"},
                                                                          {"x-accel-buffering", "no"}}));
    ASSERT_TRUE(until([&] { return !s->frames.empty(); }));
    EXPECT_EQ(s->frames.front(), "retry: 3000\n\n");

    auto pings = [&] { return std::count(s->frames.begin(), s->frames.end(), std::string(kPing)); };
    tick(24s);
    EXPECT_EQ(pings(), 0);
    tick(1s);
    ASSERT_TRUE(until([&] { return pings() == 1; }));
    tick(24s);
    EXPECT_EQ(pings(), 1);
    tick(1s);
    ASSERT_TRUE(until([&] { return pings() == 2; }));
}

TEST_F(EventsTest, TheFirstStreamAfterNoneRefreshesQuotasThatAreNotFresh) {
    parts.quota = [this](config::Profile p) -> asio::awaitable<quota::ProfileQuota> {
        probed.push_back(p.id);
        co_return quota::quota("ok", {}, std::nullopt);
    };
    {
        auto q = quota::quota("ok", {}, std::nullopt);
        q.checked_at = clock::now_ms() - 200'000;
        (*api().workings().features.profile_checks->quotas)["p2"] = q;
    }
    open(kA);
    ASSERT_TRUE(until([&] { return probed.size() == 1; }));
    EXPECT_EQ(probed, std::vector<std::string>{"p1"});
    // A second stream is not the first: nothing more.
    open(kB);
    tick();
    EXPECT_EQ(probed.size(), 1u);
    // 300 s later they are due again: p1's quota is fresh from the first refresh, p2's no longer.
    (*api().workings().features.profile_checks->quotas)["p2"].checked_at = clock::now_ms() - 299'500;
    tick(300s);
    ASSERT_TRUE(until([&] { return probed.size() == 2; }));
    EXPECT_EQ(probed.back(), "p2");
}

TEST_F(EventsTest, AReadMarkGoesToThatMembersStreamsOnly) {
    auto a1 = open(kA);
    auto a2 = open(kA);
    auto b = open(kB);
    auto thread = store->open_thread("slack:c1", "C1", "1.0", std::nullopt, std::nullopt).value().id;
    ASSERT_TRUE(store->set_read("a@x.test", thread, 4));
    const bj::value want = bj::object{{"viewer", "a@x.test"}, {"thread", thread}, {"n", 4}};
    ASSERT_TRUE(until([&] { return a1->count("read") == 1 && a2->count("read") == 1; }));
    EXPECT_EQ(a1->data("read").front(), want);
    EXPECT_EQ(a2->data("read").front(), want);
    // b's stream got a later event, so a "read" for it would have come before.
    ASSERT_TRUE(store->set_read("b@x.test", thread, 2));
    ASSERT_TRUE(until([&] { return b->count("read") == 1; }));
    EXPECT_EQ(b->data("read").front().at("viewer"), "b@x.test");
    EXPECT_EQ(a1->count("read"), 1u);
}

TEST_F(EventsTest, SessionNoticesBeforeAFlushGiveOneSessionEventAndANewStateTheOverview) {
    auto a = open(kA);
    auto b = open(kB);
    // First seen by a flush: the session and the overview, each member's own.
    session("k1");
    ASSERT_TRUE(until([&] { return a->count("session") == 1 && a->count("overview") == 1 && b->count("overview") == 1; }));
    EXPECT_EQ(a->data("session").back().at("key"), "k1");
    EXPECT_EQ(a->data("overview").back().at("viewer").at("email"), "a@x.test");
    EXPECT_EQ(b->data("overview").back().at("viewer").at("email"), "b@x.test");

    // Two notices before the flush: one event; the state is unchanged, so no overview.
    store->notify("k1");
    store->notify("k1");
    ASSERT_TRUE(until([&] { return a->count("session") == 2 && b->count("session") == 2; }));
    // A later session's row marks the end of that flush's work.
    session("k2");
    ASSERT_TRUE(until([&] { return a->count("session") == 3; }));
    EXPECT_EQ(a->data("session")[1].at("key"), "k1");
    EXPECT_EQ(a->data("session")[2].at("key"), "k2");
}

TEST_F(EventsTest, ASummaryThatFailsIsWarnedAndTheOtherSessionsAreStillSent) {
    auto a = open(kA);
    session("k1");
    session("k2");
    ASSERT_TRUE(until([&] { return a->count("session") == 2; }));
    // k1 follows a thread marked archived whose archive was never written: its participants, and
    // so its summary, cannot be read; k2's can.
    auto thread = store->open_thread("slack:c1", "C1", "9.0", std::nullopt, std::nullopt).value().id;
    ASSERT_TRUE(store->join_thread(thread, "k1", "c1"));
    {
        auto db = sqlite::Db::open((dir / "tovik.db").string());
        ASSERT_TRUE(db) << db.error().full();
        ASSERT_TRUE(db->exec("UPDATE threads SET archived_at = 1 WHERE id = " + std::to_string(thread)));
    }
    testing::LogCapture log;
    const auto before = a->count("session");
    store->notify("k1");
    store->notify("k2");
    auto warned = [&] {
        for (const auto& l : log.lines())
            if (l.find("session event not sent") != std::string::npos && l.find("session=k1") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(until(warned));
    ASSERT_TRUE(until([&] { return a->count("session") > before; }));
    for (std::size_t i = before; i < a->count("session"); ++i) EXPECT_EQ(a->data("session")[i].at("key"), "k2");
}

TEST_F(EventsTest, JobNoticesAndRemovedRowsSendTheirEvents) {
    auto a = open(kA);
    session("k1");
    ASSERT_TRUE(until([&] { return a->count("chat") >= 1; }));
    // A job that is already gone sends nothing; a removal names the job and its session.
    run(events().on_change(store::Change(store::Change::Job{"ghost"})));
    run(events().on_change(store::Change(store::Change::JobRemoved{"j1", "k1"})));
    ASSERT_TRUE(until([&] { return a->count("job-removed") == 1; }));
    EXPECT_EQ(a->count("job"), 0u);
    EXPECT_EQ(a->data("job-removed").front(), (bj::value(bj::object{{"id", "j1"}, {"session", "k1"}})));
}

TEST_F(EventsTest, ARowLeavingAMembersListIsRemovedOnceOnEachOfItsStreams) {
    session("k1");
    session("k2");
    auto a1 = open(kA);
    auto a2 = open(kA);
    ASSERT_TRUE(store->delete_session("k2"));
    ASSERT_TRUE(until([&] { return a1->count("chat-removed") == 1 && a2->count("chat-removed") == 1; }));
    EXPECT_EQ(a1->count("session-removed"), 1u);
    const auto id = a1->data("chat-removed").front().at("id");
    EXPECT_EQ(a2->data("chat-removed").front().at("id"), id);
    // The rows open with the stream are known: no "chat" for the row that stayed.
    EXPECT_EQ(a1->count("chat"), 0u);

    // The next flush compares again: the new row comes, nothing is removed twice.
    session("k3");
    ASSERT_TRUE(until([&] { return a1->count("chat") == 1 && a2->count("chat") == 1; }));
    EXPECT_EQ(a1->count("chat-removed"), 1u);
    EXPECT_EQ(a2->count("chat-removed"), 1u);
}

TEST_F(EventsTest, AMembersStreamsShareOneListAndEveryMembersListSharesTheRows) {
    session("k1");
    session("k2");
    // Three streams of one member opened at once: one build of the member's rows, for all three.
    std::vector<Answer> at_once(3);
    std::size_t opened = 0;
    for (auto& answer : at_once)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                answer = co_await events().open(kA, {});
                ++opened;
            },
            asio::detached);
    ASSERT_TRUE(until([&] { return opened == 3; }));
    auto b = open(kB, {}, true);
    auto& clients = events().clients;
    ASSERT_EQ(clients.size(), 4u);
    const auto& mine = events().member_chats.at("a@x.test");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->chats, mine) << i;
    EXPECT_EQ(mine->list->rows.size(), 2u);

    // A flush of every member's rows: one list per member still, the rows shared by the members.
    session("k3");
    ASSERT_TRUE(until([&] { return clients[0]->chats->list->rows.size() == 3 && clients[3]->chats->list->rows.size() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->chats, events().member_chats.at("a@x.test")) << i;
    EXPECT_NE(clients[0]->chats, clients[3]->chats);
    EXPECT_EQ(clients[0]->chats->list, clients[3]->chats->list);
    EXPECT_EQ(clients[3]->chats, events().member_chats.at("b@x.test"));

    // A member's last stream takes the member's list with it.
    b->answer.stream.reset();
    ASSERT_TRUE(until([&] { return client_count() == 3; }));
    EXPECT_FALSE(events().member_chats.contains("b@x.test"));
    at_once.clear();
    ASSERT_TRUE(until([&] { return client_count() == 0; }));
    EXPECT_TRUE(events().member_chats.empty());
    EXPECT_EQ(events().chat_list, nullptr);
}

// A message in a thread chat sends each member its row once, with their own unread mark; a
// member's read mark then changes that member's row alone.
TEST_F(EventsTest, AChangedRowGoesToEachMemberWithTheirOwnMarks) {
    session("k1");
    session("k2");
    const auto t = store->open_thread("tovik", "tovik", "1.0", std::string("Plan"), std::string("a@x.test")).value().id;
    ASSERT_TRUE(store->join_thread(t, "k1", "tovik"));
    auto a = open(kA);
    auto b = open(kB);
    const auto n = store->insert_message(store::NewMessage(t, "m1", store::AuthorKind::Person, "b@x.test", "hello")).value().n;
    ASSERT_TRUE(until([&] { return a->count("chat") == 1 && b->count("chat") == 1; }));
    EXPECT_EQ(a->data("chat")[0].at("id"), "k1");
    EXPECT_EQ(a->data("chat")[0].at("unread"), true);
    EXPECT_EQ(b->data("chat")[0].at("id"), "k1");
    EXPECT_EQ(b->data("chat")[0].at("unread"), false) << "b wrote it";

    ASSERT_TRUE(store->set_read("a@x.test", t, n));
    ASSERT_TRUE(until([&] { return a->count("chat") == 2; }));
    EXPECT_EQ(a->data("chat")[1].at("id"), "k1");
    EXPECT_EQ(a->data("chat")[1].at("unread"), false);
    // A later change of another row for both: b got nothing between.
    ASSERT_TRUE(store->set_title("k2", std::string("Two")));
    ASSERT_TRUE(until([&] { return a->count("chat") == 3 && b->count("chat") == 2; }));
    EXPECT_EQ(a->data("chat")[2].at("id"), "k2");
    EXPECT_EQ(b->data("chat")[1].at("id"), "k2");
    EXPECT_EQ(b->data("chat")[1].at("title"), "Two");
}

TEST_F(EventsTest, AFollowerBehindTheStoreMarksEveryOverviewAndRow) {
    auto a = open(kA);
    auto b = open(kB);
    // The loop does not run while 5,000 notices pass: the follower falls behind.
    session("k1");
    for (int i = 0; i < 5000; ++i) store->notify("k1");
    ASSERT_TRUE(until([&] { return a->count("overview") >= 1 && b->count("overview") >= 1; }));
    ASSERT_TRUE(until([&] { return a->count("chat") >= 1 && b->count("chat") >= 1; }));
    EXPECT_EQ(a->data("chat").front().at("id"), b->data("chat").front().at("id"));
}

TEST_F(EventsTest, AFailedChatsListIsWarnedAndComparedAgainAtTheNextFlush) {
    auto a = open(kA);
    testing::LogCapture log;
    {
        auto db = sqlite::Db::open((dir / "tovik.db").string());
        ASSERT_TRUE(db) << db.error().full();
        ASSERT_TRUE(db->exec("ALTER TABLE kept_chats RENAME TO kept_chats_away"));
    }
    session("k1");
    auto warned = [&] {
        for (const auto& l : log.lines())
            if (l.find("sidebar rows not read") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(until(warned));
    EXPECT_EQ(a->count("chat"), 0u);
    {
        auto db = sqlite::Db::open((dir / "tovik.db").string());
        ASSERT_TRUE(db) << db.error().full();
        ASSERT_TRUE(db->exec("ALTER TABLE kept_chats_away RENAME TO kept_chats"));
    }
    events().rows_changed("a@x.test");
    ASSERT_TRUE(until([&] { return a->count("chat") == 1; }));
}

TEST_F(EventsTest, HostFactsGoOutAtOnceThenOnlyWhenTheyChangedBeyondTheClock) {
    auto plain = open(kB);
    auto s = open(kA, Asks{.host = true});
    ASSERT_TRUE(until([&] { return s->count("host") == 1; })) << "the stream's own, at once";
    auto set = [&](int cpu, int uptime) {
        std::lock_guard lock(host_mutex);
        host = bj::object{{"cpu", cpu}, {"checkedAt", uptime}, {"uptimeSec", uptime}};
    };
    tick(10s);
    ASSERT_TRUE(until([&] { return s->count("host") == 2; })) << "the ticker's first";
    set(1, 99);
    tick(10s);
    set(2, 120);
    tick(10s);
    ASSERT_TRUE(until([&] { return s->count("host") == 3; }));
    EXPECT_EQ(s->data("host").back().at("cpu"), 2);
    EXPECT_EQ(s->data("host").back().at("uptimeSec"), 120);
    EXPECT_EQ(plain->count("host"), 0u);
}

TEST_F(EventsTest, AStalledStreamIsEndedAtItsBoundWhileTheOthersGetEveryFrame) {
    auto slow = open(kA, {}, true);
    auto fast = open(kB);
    testing::LogCapture log;
    ASSERT_TRUE(until([&] { return client_count() == 2; }));
    const auto start = fast->count("usage");
    for (int batch = 0; batch < 100; ++batch) {
        for (int i = 0; i < 1000; ++i) events().send_all("usage", bj::object{});
        ASSERT_TRUE(until([&] { return fast->count("usage") == start + (batch + 1) * 1000u; })) << batch;
    }
    EXPECT_EQ(client_count(), 1u);
    bool ended = false;
    for (const auto& l : log.lines()) ended = ended || l.find("event stream ended: client too slow") != std::string::npos;
    EXPECT_TRUE(ended);
    // The stalled stream's body ends when it is read at last.
    asio::co_spawn(io, read(slow), asio::detached);
    ASSERT_TRUE(until([&] { return slow->ended; }));
    EXPECT_TRUE(slow->frames.empty());
}

TEST_F(EventsTest, AJobLogIsSentOnceWhileUnchangedAndAgainAfterItGrew) {
    const auto log = dir / "job.log";
    std::ofstream(log) << "one\ntwo\n";
    auto s = open(kA, Asks{.logs = {LogAsk{.id = "j1", .lines = 1, .log = log}}});
    ASSERT_TRUE(until([&] { return s->count("job-log") == 1; }));
    auto first = s->data("job-log").front();
    EXPECT_EQ(first.at("id"), "j1");
    EXPECT_EQ(first.at("lines"), 1);
    EXPECT_EQ(first.at("text"), "two");
    EXPECT_TRUE(first.at("outputAt").is_int64());
    tick();
    tick();
    EXPECT_EQ(s->count("job-log"), 1u);
    std::ofstream(log, std::ios::app) << "three\n";
    // The log's wait may begin only after a tick passed (its look runs on the pool): tick on until
    // the grown log is sent.
    ASSERT_TRUE(until([&] {
        tick();
        return s->count("job-log") == 2;
    }));
    EXPECT_EQ(s->data("job-log").back().at("text"), "three");
}

TEST_F(EventsTest, TheLoginFollowerGoesOnAfterFallingBehind) {
    auto logins = login::LoginManager::create(io.get_executor(), pool, dir, {});
    parts.logins = logins;
    auto a = open(kA);
    std::size_t seen = 0;
    for (int i = 0; i < 300; ++i) logins->emit("p1");
    ASSERT_TRUE(until([&] { return a->count("overview") > seen; }));
    seen = a->count("overview");
    logins->emit("p1");
    ASSERT_TRUE(until([&] { return a->count("overview") > seen; })) << "still following";
    run(logins->shutdown(1s));
}

// Texts in the store that are not UTF-8 or hold a NUL (a store restored from an older station, a
// former data directory adopted as it is, a hand edit): every answer and frame that shows them is
// UTF-8 JSON the strict reader takes, with U+FFFD for each bad byte and the NUL escaped, not cut.
TEST_F(EventsTest, StoredTextsThatAreNotUtf8LeaveMendedInEveryAnswerAndFrame) {
    struct Case {
        std::string stored;
        std::string sent;
    };
    const std::vector<Case> cases{
        {"bad\xff", "bad\uFFFD"},
        {"bad\xc3(", "bad\uFFFD("},
        {"bad\xed\xa0\x80", "bad\uFFFD\uFFFD\uFFFD"},
        {std::string("bad\0nul", 7), std::string("bad\0nul", 7)},
    };
    auto a = open(kA);
    std::vector<std::int64_t> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string key = "k" + std::to_string(i);
        auto row = testing::session_row(key, "tovik");
        row.created_by = "a@x.test";
        ASSERT_TRUE(store->insert_session(row));
        auto t = store->open_thread_of("tovik", "tovik", std::to_string(i) + ".0", std::nullopt,
                                       std::string("a@x.test"), std::nullopt);
        ASSERT_TRUE(t) << t.error().full();
        threads.push_back(t->id);
        ASSERT_TRUE(store->join_thread(t->id, key, "tovik"));
        // The "thread" event carries the entry as it was written.
        ASSERT_TRUE(store->insert_message(store::NewMessage(t->id, c.stored, store::AuthorKind::Person, c.stored, c.stored)));
    }
    {
        auto db = sqlite::Db::open((dir / "tovik.db").string());
        ASSERT_TRUE(db) << db.error().full();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_TRUE(db->run("UPDATE sessions SET title = ? WHERE key = ?", cases[i].stored, "k" + std::to_string(i)));
            ASSERT_TRUE(db->run("UPDATE threads SET title = ? WHERE id = ?", cases[i].stored, threads[i]));
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) store->notify("k" + std::to_string(i));

    // A mended text as JSON writes it.
    auto quoted = [&](std::size_t i) {
        std::string q;
        json::append_string(q, cases[i].sent);
        return q;
    };
    auto answer = [&](const std::string& target) {
        auto got = testing::ask_admin(*this, api(), "GET", target);
        EXPECT_EQ(got.status, 200u) << target;
        EXPECT_TRUE(utf8::valid(got.body)) << target;
        auto v = json::parse(got.body);
        EXPECT_TRUE(v) << target << ": " << (v ? std::string() : v.error().full());
        return v ? *v : bj::value();
    };
    const std::string lists = json::write(bj::array{answer("/chats"), answer("/sessions"), answer("/threads")});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bj::value sent(cases[i].sent);
        const std::string id = std::to_string(threads[i]);
        const auto entries = answer("/threads/" + id + "/entries");
        ASSERT_EQ(entries.at("entries").as_array().size(), 1u) << i;
        const auto& e = entries.at("entries").at(0);
        EXPECT_EQ(e.at("text"), sent) << i;
        EXPECT_EQ(e.at("author"), sent) << i;
        EXPECT_EQ(e.at("ts"), sent) << i;
        EXPECT_EQ(answer("/threads/" + id).at("title"), sent) << i;
        EXPECT_EQ(answer("/sessions/k" + std::to_string(i)).at("session").at("title"), sent) << i;
        EXPECT_NE(lists.find(quoted(i)), std::string::npos) << i;
    }

    // The frames: a "thread" event with each entry, and each chat's row with its title.
    auto entries_sent = [&] {
        std::map<std::int64_t, bj::value> out;
        for (const auto& d : a->data("thread"))
            if (!d.at("entries").as_array().empty()) out[d.at("id").as_int64()] = d.at("entries").at(0);
        return out;
    };
    auto titles_sent = [&] {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (std::none_of(a->frames.begin(), a->frames.end(), [&](const std::string& f) {
                    return f.starts_with("event: chat\n") && f.find(quoted(i)) != std::string::npos;
                }))
                return false;
        return true;
    };
    ASSERT_TRUE(until([&] { return entries_sent().size() == cases.size() && titles_sent(); }));
    for (const auto& frame : a->frames) {
        EXPECT_TRUE(utf8::valid(frame)) << frame;
        if (auto at = frame.find("\ndata: "); at != std::string::npos) {
            auto v = json::parse(frame.substr(at + 7));
            EXPECT_TRUE(v) << frame << ": " << (v ? std::string() : v.error().full());
        }
    }
    const auto sent_entries = entries_sent();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bj::value sent(cases[i].sent);
        const auto& e = sent_entries.at(threads[i]);
        EXPECT_EQ(e.at("text"), sent) << i;
        EXPECT_EQ(e.at("author"), sent) << i;
        EXPECT_EQ(e.at("ts"), sent) << i;
    }
}

TEST(EventAsks, TheQueryTakesDefaultsAndLeavesOutWhatTheStoreDoesNotKnow) {
    auto opened = store::Store::open(":memory:");
    ASSERT_TRUE(opened);
    auto& store = **opened;
    for (auto key : {"a", "b"}) ASSERT_TRUE(store.insert_session(testing::session_row(key)));
    store::JobRow job;
    job.id = "j1";
    job.session = "a";
    job.log = "/tmp/j1.log";
    ASSERT_TRUE(store.insert_job(job));

    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>> lives;
        std::vector<std::uint64_t> lines;
        bool host;
    } cases[] = {
        {{{"live", "a"}, {"from", "-5"}, {"last", "0"}}, {{"a", 0, std::nullopt}}, {}, false},
        {{{"live", "a"}, {"from", "7.9"}, {"last", "+7"}}, {{"a", 7, 7}}, {}, false},
        {{{"live", "a"}, {"from", "x"}, {"last", "-1"}}, {{"a", 0, std::nullopt}}, {}, false},
        {{{"live", "gone"}, {"live", "b"}}, {{"b", 0, std::nullopt}}, {}, false},
        {{{"live", "a"}, {"live", "b"}, {"from", "5"}}, {{"a", 5, std::nullopt}, {"b", 0, std::nullopt}}, {}, false},
        {{{"job", "j1"}, {"lines", "0"}}, {}, {1}, false},
        {{{"job", "j1"}, {"lines", "5000"}, {"job", "j1"}, {"lines", "x"}, {"job", "j1"}}, {}, {1000, 200, 200}, false},
        {{{"job", "nope"}, {"host", "1"}}, {}, {}, true},
        {{{"host", "true"}}, {}, {}, false},
    };
    for (const auto& c : cases) {
        Asked asked;
        asked.method = "GET";
        asked.path = "/events";
        asked.query = c.query;
        auto asks = asks_of(store, asked);
        std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>> lives;
        for (const auto& l : asks.lives) lives.emplace_back(l.key, l.from, l.last);
        std::vector<std::uint64_t> lines;
        for (const auto& l : asks.logs) {
            lines.push_back(l.lines);
            EXPECT_EQ(l.log, "/tmp/j1.log");
        }
        const auto what = c.query.empty() ? std::string() : c.query.front().first + "=" + c.query.front().second;
        EXPECT_EQ(lives, c.lives) << what;
        EXPECT_EQ(lines, c.lines) << what;
        EXPECT_EQ(asks.host, c.host) << what;
    }
}

}  // namespace
}  // namespace orvane::admin::events
