// The live hub and its records: what a watcher of a session gets, in which order, from events,
// posts, turn ends and the transcript as it grows.
#include "live.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "asio_test.hpp"
#include "temp_dir.hpp"

namespace orvane::live {
namespace {

namespace bj = boost::json;
using transcript::TimelineEntry;
using E = LiveEvent;
using M = LiveMessage;

std::string js(const bj::value& v) { return bj::serialize(v); }

LiveEvent start(std::string id, std::optional<std::string> input = std::nullopt,
                std::optional<bool> subagent = std::nullopt) {
    return LiveEvent{E::Start{std::move(id), LiveStepKind::tool, "Bash", std::move(input), subagent, std::nullopt}};
}
LiveEvent delta(std::size_t bytes) { return LiveEvent{E::Delta{"s1", LiveField::text, std::string(bytes, 'x')}}; }
LiveEvent end(std::string id) { return LiveEvent{E::End{std::move(id)}}; }
LiveEvent phase(LivePhase p) { return LiveEvent{E::Phase{p}}; }

// One assistant line of a Claude transcript: one timeline entry.
std::string line(int n) {
    return R"({"type":"assistant","timestamp":"2025-03-01T10:00:01.000Z","message":{"id":"msg_)" + std::to_string(n) +
           R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":"entry )" + std::to_string(n) +
           R"("}],"usage":{"input_tokens":1,"output_tokens":1}}})" + "\n";
}

// ---- Records

TEST(LiveRecords, WriteTheirKeysInOrderAndLeaveOutWhatIsAbsent) {
    LiveStep plain{"s1", LiveStepKind::tool, "Bash", false, std::nullopt, "", 5};
    LiveStep nested{"s2", LiveStepKind::text, std::nullopt, true, "p1", "ls", 6};
    const std::vector<std::pair<bj::value, std::string>> cases = {
        {to_json(LiveEvent{E::Start{"s1", LiveStepKind::text, {}, {}, {}, {}}}), R"({"kind":"start","id":"s1","step":"text"})"},
        {to_json(LiveEvent{E::Start{"s1", LiveStepKind::tool, "Bash", "ls", false, "p"}}),
         R"({"kind":"start","id":"s1","step":"tool","tool":"Bash","input":"ls","subagent":false,"parent":"p"})"},
        {to_json(phase(LivePhase::working)), R"({"kind":"phase","phase":"working"})"},
        {to_json(plain), R"({"id":"s1","step":"tool","tool":"Bash","input":"","startedAt":5})"},
        {to_json(nested), R"({"id":"s2","step":"text","subagent":true,"parent":"p1","input":"ls","startedAt":6})"},
        {to_json(M{M::Steps{}}), R"({"type":"steps","steps":[],"phase":null})"},
        {to_json(M{M::Steps{{plain}, LivePhaseView{LivePhase::requesting, 12}}}),
         R"({"type":"steps","steps":[{"id":"s1","step":"tool","tool":"Bash","input":"","startedAt":5}],)"
         R"("phase":{"phase":"requesting","elapsedMs":12}})"},
        {to_json(M{M::Clear{}}), R"({"type":"clear"})"},
        {to_json(M{M::Rate{0}}), R"({"type":"rate","tokensPerSecond":0})"},
        {to_json(M{M::Step{end("s1")}}), R"({"type":"step","event":{"kind":"end","id":"s1"}})"},
        {to_json(M{M::Timeline{7, {}, {}}}),
         R"({"type":"timeline","start":7,"entries":[],"usage":{"modelCalls":0,"inputTokens":0,"cachedTokens":0,)"
         R"("outputTokens":0,"model":null}})"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(js(value), want);
}

// ---- The hub

class LiveHubTest : public ::testing::Test {
protected:
    LiveHubTest() {
        hub = LiveHub::create(
            loop.io.get_executor(), &pool,
            [this](std::string_view key) -> std::optional<LiveHub::Where> {
                ++lookups;
                if (key != "k1" && !key.starts_with("many")) return std::nullopt;
                return LiveHub::Where{RuntimeKind::claude, file_of(key)};
            },
            [this](std::string_view) { return posts; }, [this] { return now.load(); });
    }
    ~LiveHubTest() override {
        loop.run(hub->shutdown());
        pool.join();
    }

    std::filesystem::path file_of(std::string_view key) const { return dir.path() / (std::string(key) + ".jsonl"); }
    void append(std::string_view key, int from, int to) {
        std::ofstream out(file_of(key), std::ios::app);
        for (int i = from; i < to; ++i) out << line(i);
    }

    struct Watcher {
        std::uint64_t id = 0;
        queue::Receiver<LiveHub::Shared> rx;
        std::vector<LiveMessage> got;
        // Takes what is waiting.
        std::vector<LiveMessage>& drain() {
            while (auto m = rx.try_recv()) got.push_back(**m);
            return got;
        }
    };
    Watcher watch(std::string key, std::uint64_t from = 0, std::optional<std::uint64_t> last = std::nullopt) {
        auto [tx, rx] = queue::channel<LiveHub::Shared>(loop.io.get_executor());
        auto id = loop.run(hub->subscribe(std::move(key), from, last, std::move(tx)));
        return Watcher{id, std::move(rx), {}};
    }
    // Runs the loop until the watcher got `n` messages in all.
    bool until_got(Watcher& w, std::size_t n) {
        return loop.until([&] { return w.drain().size() >= n; });
    }

    testing::Loop loop;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::atomic<std::int64_t> now{1'000'000};
    std::atomic<int> lookups{0};
    std::vector<TimelineEntry> posts;
    std::shared_ptr<LiveHub> hub;
};

const M::Timeline& timeline(const LiveMessage& m) { return std::get<M::Timeline>(m.what); }
const M::Steps& steps(const LiveMessage& m) { return std::get<M::Steps>(m.what); }
std::int64_t rate(const LiveMessage& m) { return std::get<M::Rate>(m.what).tokens_per_second; }

TEST_F(LiveHubTest, ARestartedStepKeepsItsFirstStartAndMovesToTheEnd) {
    hub->event("k2", start("s1", "one"));
    now += 10;
    hub->event("k2", start("s2"));
    now += 10;
    hub->event("k2", start("s1", "again"));
    auto w = watch("k2");
    ASSERT_EQ(w.drain().size(), 1u);
    const auto& kept = steps(w.got[0]).steps;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, "s2");
    EXPECT_EQ(kept[1].id, "s1");
    EXPECT_EQ(kept[1].started_at, 1'000'000);
    EXPECT_EQ(kept[1].input, "again");
    // The step message carries the new event.
    hub->event("k2", start("s1", "third"));
    ASSERT_EQ(w.drain().size(), 2u);
    EXPECT_EQ(js(to_json(w.got[1])), R"({"type":"step","event":{"kind":"start","id":"s1","step":"tool","tool":"Bash","input":"third"}})");
}

TEST_F(LiveHubTest, InputIsCutTo300CharactersAndAlwaysSent) {
    auto w = watch("k2");
    std::string long_input;
    for (int i = 0; i < 301; ++i) long_input += "é";
    hub->event("k2", start("s1", long_input, false));
    hub->event("k2", start("s2"));
    ASSERT_EQ(w.drain().size(), 3u);
    const auto& sent = std::get<E::Start>(std::get<M::Step>(w.got[1].what).event.what);
    EXPECT_EQ(*sent.input, long_input.substr(0, 600));
    EXPECT_EQ(sent.subagent, std::optional<bool>(false));
    EXPECT_EQ(std::get<E::Start>(std::get<M::Step>(w.got[2].what).event.what).input, std::optional<std::string>(""));
    auto later = watch("k2");
    const auto& kept = steps(later.drain().at(0)).steps;
    EXPECT_EQ(kept[0].input, long_input.substr(0, 600));
    EXPECT_EQ(js(to_json(kept[0])).find("subagent"), std::string::npos);
    EXPECT_EQ(kept[1].input, "");
}

TEST_F(LiveHubTest, AnEndOfAStepNotRunningSendsAndReadsNothing) {
    append("k1", 0, 3);
    auto w = watch("k1");
    ASSERT_EQ(w.drain().size(), 2u);
    const int before = lookups;
    hub->event("k1", end("nope"));
    hub->event("k9", end("nope"));
    loop.run_for(LiveHub::kReadDelay * 3);
    EXPECT_EQ(w.drain().size(), 2u);
    EXPECT_EQ(lookups, before);
}

TEST_F(LiveHubTest, SpeedFollowsTheBytesOfTheLastTwoSeconds) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::size_t>> deltas;  // (ms after the start, bytes)
        std::vector<std::int64_t> rates;
    };
    const std::vector<Case> cases = {
        {"too young for a first speed, then old enough", {{0, 1000}, {400, 0}, {500, 0}}, {500}},
        {"4,000 bytes over 1,000 ms", {{0, 4000}, {1000, 0}}, {1000}},
        {"2 bytes over 2,000 ms are at least 1", {{0, 2}, {2000, 0}}, {1}},
        {"halves round away from zero", {{0, 6}, {1000, 0}}, {2}},
        {"a short window is held to 250 ms", {{0, 1000}, {500, 0}, {2600, 1000}}, {500, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hub->forget("k2");
        auto w = watch("k2");
        const auto t0 = now.load() / 1000 * 1000 + 1000;
        for (auto [at, bytes] : c.deltas) {
            now = t0 + at;
            hub->event("k2", delta(bytes));
        }
        std::vector<std::int64_t> got;
        for (auto& m : w.drain())
            if (std::holds_alternative<M::Rate>(m.what)) got.push_back(rate(m));
        EXPECT_EQ(got, c.rates);
        now = t0 + 10'000;
    }
}

TEST_F(LiveHubTest, SpeedMessagesComeAtMostOnceASecondAndEndWithOneZero) {
    auto w = watch("k2");
    hub->event("k2", start("s1"));
    w.drain();
    std::vector<std::int64_t> at;
    for (int i = 0; i < 500; ++i) {
        now += 10;
        hub->event("k2", delta(40));
        if (auto m = w.rx.try_recv()) {
            w.got.push_back(**m);
            at.push_back(now);
            EXPECT_NEAR(rate(w.got.back()), 1000, 10);
        }
    }
    ASSERT_GE(at.size(), 4u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000);
    const auto n = w.drain().size();
    hub->event("k2", end("s1"));
    hub->event("k2", start("s2"));
    hub->event("k2", end("s2"));
    ASSERT_EQ(w.drain().size(), n + 4);
    EXPECT_TRUE(std::holds_alternative<M::Step>(w.got[n].what));
    EXPECT_EQ(rate(w.got[n + 1]), 0);
    EXPECT_TRUE(std::holds_alternative<M::Step>(w.got[n + 2].what));
    EXPECT_TRUE(std::holds_alternative<M::Step>(w.got[n + 3].what));
}

TEST_F(LiveHubTest, DeltasNeverQueueUpForASlowSubscriber) {
    // Nobody drains this queue: what it holds grows with the speed messages only.
    auto w = watch("k2");
    for (int i = 0; i < 20'000; ++i) {
        now += 1;
        hub->event("k2", delta(100));
    }
    // The replay, then at most one speed a second over the 20 s the deltas covered.
    EXPECT_LE(w.drain().size(), 1u + 21u);
}

TEST_F(LiveHubTest, ThePhaseRestartsItsTimeEvenWhenTheSame) {
    hub->event("k2", phase(LivePhase::working));
    now += 700;
    EXPECT_EQ(steps(watch("k2").drain().at(0)).phase->elapsed_ms, 700);
    hub->event("k2", phase(LivePhase::working));
    EXPECT_EQ(*steps(watch("k2").drain().at(0)).phase, (LivePhaseView{LivePhase::working, 0}));
}

TEST_F(LiveHubTest, TheReplayStartsWhereTheSubscriberAsks) {
    append("k1", 0, 120);
    struct Case {
        std::uint64_t from;
        std::optional<std::uint64_t> last;
        std::uint64_t start;
        std::size_t entries;
    };
    for (auto c : {Case{0, 50, 70, 50}, Case{100, 50, 100, 20}, Case{500, std::nullopt, 120, 0}}) {
        auto w = watch("k1", c.from, c.last);
        ASSERT_EQ(w.drain().size(), 2u);
        EXPECT_EQ(timeline(w.got[0]).start, c.start);
        EXPECT_EQ(timeline(w.got[0]).entries.size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(timeline(w.got[0]).entries.back().text, "entry 119");
        }
        EXPECT_TRUE(std::holds_alternative<M::Steps>(w.got[1].what));
    }
}

TEST_F(LiveHubTest, ASessionWithoutTranscriptReplaysOnlyItsSteps) {
    auto w = watch("k2");
    ASSERT_EQ(w.drain().size(), 1u);
    EXPECT_EQ(js(to_json(w.got[0])), R"({"type":"steps","steps":[],"phase":null})");
    EXPECT_FALSE(hub->tracked("k2"));
}

TEST_F(LiveHubTest, BeforePagesBackwardsWithOrWithoutATail) {
    append("k1", 0, 10);
    posts = {TimelineEntry{"2025-03-01T09:00:00.000Z", transcript::EntryKind::tool_call, "post", "chat_post", {}, "p", false}};
    struct Case {
        std::uint64_t position, count, start;
        std::size_t entries;
    };
    auto check = [&] {
        for (auto c : {Case{10, 200, 0, 10}, Case{0, 5, 0, 0}, Case{11, 3, 8, 3}}) {
            auto got = loop.run(hub->before("k1", c.position, c.count));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->first, c.start);
            EXPECT_EQ(got->second.size(), c.entries);
        }
        // The post is woven in before the transcript's later entries.
        auto all = loop.run(hub->before("k1", 100, 100));
        EXPECT_EQ(all->second.front().text, "post");
    };
    check();
    EXPECT_FALSE(hub->tracked("k1"));
    auto w = watch("k1");
    ASSERT_TRUE(hub->tracked("k1"));
    check();
    EXPECT_FALSE(loop.run(hub->before("k2", 10, 10)));
}

TEST_F(LiveHubTest, ATurnEndSendsClearThenOnlyTheTurnsNewEntries) {
    append("k1", 0, 5);
    auto w = watch("k1");
    ASSERT_EQ(w.drain().size(), 2u);
    hub->event("k1", phase(LivePhase::working));
    append("k1", 5, 8);
    hub->turn_ended("k1");
    ASSERT_TRUE(until_got(w, 5));
    EXPECT_TRUE(std::holds_alternative<M::Clear>(w.got[3].what));
    EXPECT_EQ(timeline(w.got[4]).start, 5u);
    ASSERT_EQ(timeline(w.got[4]).entries.size(), 3u);
    EXPECT_EQ(timeline(w.got[4]).entries[0].text, "entry 5");
    // Nothing new: the clear alone, and the file is not sent again.
    hub->turn_ended("k1");
    ASSERT_TRUE(until_got(w, 6));
    loop.run_for(LiveHub::kWatchPeriod * 2);  // proves nothing follows the clear
    ASSERT_EQ(w.drain().size(), 6u);
    EXPECT_TRUE(std::holds_alternative<M::Clear>(w.got[5].what));
}

TEST_F(LiveHubTest, TheWatcherSendsWhatIsAppendedAndStartsOverOnAShorterFile) {
    append("k1", 0, 5);
    auto w = watch("k1");
    append("k1", 5, 6);
    ASSERT_TRUE(until_got(w, 3));
    EXPECT_EQ(timeline(w.got[2]).start, 5u);
    std::filesystem::resize_file(file_of("k1"), 0);
    append("k1", 0, 2);
    ASSERT_TRUE(until_got(w, 4));
    EXPECT_EQ(timeline(w.got[3]).start, 0u);
    EXPECT_EQ(timeline(w.got[3]).entries.size(), 2u);
}

TEST_F(LiveHubTest, GrowthOfManySlicesComesWholeAndInOrderWithPostsBetween) {
    append("k1", 0, 2);
    auto w = watch("k1");
    ASSERT_EQ(w.drain().size(), 2u);
    // About 6 MB at once: more than one read takes.
    constexpr int kLines = 9'000;
    {
        const std::string pad(560, 'p');
        std::ofstream out(file_of("k1"), std::ios::app);
        for (int i = 2; i < 2 + kLines; ++i) {
            auto l = line(i);
            out << l.insert(l.find("\"}]"), pad);
        }
    }
    // A post while the growth is read goes in at the timeline's end when it is made.
    const TimelineEntry post{"2025-03-01T10:00:09.000Z", transcript::EntryKind::tool_call, "hi", "chat_post", {}, "p", false};
    hub->turn_ended("k1");
    hub->posted("k1", {post});
    std::uint64_t height = 2;
    std::vector<std::string> texts;
    std::size_t seen = 2;
    ASSERT_TRUE(loop.until([&] {
        for (; seen < w.drain().size(); ++seen) {
            const auto* t = std::get_if<M::Timeline>(&w.got[seen].what);
            if (!t) continue;
            EXPECT_EQ(t->start, height);
            height += t->entries.size();
            for (const auto& e : t->entries) texts.push_back(e.text.substr(0, e.text.find('p')));
        }
        return height >= 2 + kLines + 1;
    }));
    ASSERT_EQ(texts.size(), kLines + 1u);
    EXPECT_EQ(texts[0], "hi");
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(texts[1 + i], "entry " + std::to_string(2 + i));
    EXPECT_EQ(loop.run(hub->before("k1", 1000000, 1000000))->second.size(), 2 + kLines + 1u);
    EXPECT_EQ(timeline(w.got.back()).usage.model_calls, 2u + kLines);
}

TEST_F(LiveHubTest, AnEmptiedFileEmptiesTheTimeline) {
    append("k1", 0, 3);
    auto w = watch("k1");
    ASSERT_EQ(w.drain().size(), 2u);
    std::filesystem::resize_file(file_of("k1"), 0);
    hub->turn_ended("k1");
    ASSERT_TRUE(until_got(w, 4));
    EXPECT_EQ(timeline(w.got[3]).start, 0u);
    EXPECT_TRUE(timeline(w.got[3]).entries.empty());
    EXPECT_TRUE(loop.run(hub->before("k1", 100, 100))->second.empty());
}

TEST_F(LiveHubTest, PostsReachOnlyWatchedTimelines) {
    const TimelineEntry post{"2025-03-01T10:00:09.000Z", transcript::EntryKind::tool_call, "hi", "chat_post", {}, "p", false};
    hub->posted("k1", {post});
    append("k1", 0, 4);
    auto w = watch("k1");
    ASSERT_EQ(w.drain().size(), 2u);
    EXPECT_EQ(timeline(w.got[0]).entries.size(), 4u);
    hub->posted("k1", {post, post});
    ASSERT_EQ(w.drain().size(), 3u);
    EXPECT_EQ(timeline(w.got[2]).start, 4u);
    EXPECT_EQ(timeline(w.got[2]).entries.size(), 2u);
    EXPECT_EQ(loop.run(hub->before("k1", 100, 100))->second.size(), 6u);
}

TEST_F(LiveHubTest, TheLastUnsubscribeStopsTheWatcher) {
    append("k1", 0, 2);
    auto a = watch("k1");
    auto b = watch("k1");
    hub->unsubscribe("k1", 999);
    hub->unsubscribe("k3", a.id);
    hub->event("k1", phase(LivePhase::starting));
    EXPECT_EQ(a.drain().size(), 3u);
    EXPECT_EQ(b.drain().size(), 3u);
    hub->unsubscribe("k1", a.id);
    EXPECT_EQ(hub->watchers(), 1u);
    hub->unsubscribe("k1", b.id);
    EXPECT_FALSE(hub->tracked("k1"));
    EXPECT_EQ(hub->watchers(), 0u);
    const int reads = lookups;
    append("k1", 2, 4);
    loop.run_for(LiveHub::kWatchPeriod * 2);
    EXPECT_EQ(lookups, reads);
}

TEST_F(LiveHubTest, ForgetClearsThenClosesTheQueues) {
    append("k1", 0, 2);
    auto w = watch("k1");
    hub->event("k1", start("s1"));
    hub->forget("k1");
    EXPECT_FALSE(hub->tracked("k1"));
    std::vector<LiveMessage> got;
    loop.run([&]() -> boost::asio::awaitable<void> {
        while (auto m = co_await w.rx.recv()) got.push_back(**m);
    }());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<M::Clear>(got[3].what));
    // Nothing of the session is left for a new watcher.
    EXPECT_TRUE(steps(watch("k2").drain().at(0)).steps.empty());
}

TEST_F(LiveHubTest, AfterCloseASubscribeMakesANewTailAndWatcher) {
    append("k1", 0, 2);
    auto w = watch("k1");
    hub->event("k1", start("s1"));
    hub->close();
    EXPECT_FALSE(hub->tracked("k1"));
    EXPECT_EQ(hub->watchers(), 0u);
    // Steps and subscribers stay.
    hub->event("k1", end("s1"));
    EXPECT_EQ(w.drain().size(), 4u);
    auto again = watch("k1");
    EXPECT_TRUE(hub->tracked("k1"));
    EXPECT_EQ(hub->watchers(), 1u);
    EXPECT_EQ(timeline(again.drain().at(0)).entries.size(), 2u);
}

TEST_F(LiveHubTest, ManySessionsKeepTheirOrderWhileWholeReadsRunOnThePool) {
    constexpr int kSessions = 50;
    constexpr int kSteps = 40;
    std::vector<Watcher> watchers;
    for (int s = 0; s < kSessions; ++s) {
        append("many" + std::to_string(s), 0, 3);
        watchers.push_back(watch("many" + std::to_string(s)));
    }
    // Whole reads of unwatched sessions on the pool, and watched ones growing, all the while.
    std::atomic<int> pages{0};
    for (int r = 0; r < 4; ++r)
        boost::asio::co_spawn(
            loop.io,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < 10; ++i) {
                    append("many-unwatched", i * 3, i * 3 + 3);
                    if (co_await hub->before("many-unwatched", 1000, 1000)) ++pages;
                }
            },
            boost::asio::detached);
    for (int i = 0; i < kSteps; ++i) {
        for (int s = 0; s < kSessions; ++s) {
            const auto key = "many" + std::to_string(s);
            hub->event(key, start(std::to_string(i)));
            hub->event(key, end(std::to_string(i)));
            if (i % 10 == 0) append(key, 3 + i, 4 + i);
        }
        loop.step(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(loop.until([&] { return pages == 40; }));
    for (auto& w : watchers) {
        std::vector<std::string> order;
        for (auto& m : w.drain())
            if (auto* step = std::get_if<M::Step>(&m.what))
                order.push_back(std::string(step->event.what.index() == 0 ? "start " : "end ") +
                                (step->event.what.index() == 0 ? std::get<E::Start>(step->event.what).id
                                                               : std::get<E::End>(step->event.what).id));
        ASSERT_EQ(order.size(), 2u * kSteps);
        for (int i = 0; i < kSteps; ++i) {
            EXPECT_EQ(order[2 * i], "start " + std::to_string(i));
            EXPECT_EQ(order[2 * i + 1], "end " + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace orvane::live
