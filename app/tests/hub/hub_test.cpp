#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

#include "asio_test.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "jobs/jobs.hpp"
#include "base/sqlite.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::hub {
namespace {

using store::testing::ok;
using store::testing::session_row;

config::Profile profile(std::string id, std::string name, std::vector<std::string> models = {}) {
    config::Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.runtimes = {RuntimeKind::claude};
    p.models = std::move(models);
    return p;
}

class HubTest : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        store = ok(store::Store::open((dir.path() / "tovik.db").string()));
        config->data_dir = dir.path() / "data";
        config->agent_home = dir.path() / "agents";
        config->profiles = {profile("p1", "First"), profile("p2", "Second")};
        hub = make({driver});
    }

    std::shared_ptr<Hub> make(std::vector<std::shared_ptr<runtime::AgentDriver>> drivers) {
        Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.drivers = std::move(drivers);
        wiring.mcp_url = "http://127.0.0.1:9/mcp";
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        wiring.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            return connect == "c1" ? chat : nullptr;
        };
        return Hub::create(std::move(wiring));
    }

    store::SessionRow add(std::string key, std::string profile_id, bool pinned = false,
                          std::string runtime = "claude") {
        auto row = session_row(std::move(key));
        row.runtime = std::move(runtime);
        row.profile = std::move(profile_id);
        row.profile_pinned = pinned;
        row.workspace = dir.path().string();
        ok(store->insert_session(row));
        return row;
    }

    orvane::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<orvane::testing::ScriptDriver> driver = std::make_shared<orvane::testing::ScriptDriver>();
    std::shared_ptr<chat::ChatSurface> chat;
    std::shared_ptr<Hub> hub;
};

TEST_F(HubTest, ConcurrentActorCallsGiveOneActor) {
    auto row = add("c1:C1:1.0", "p1");
    std::vector<std::shared_ptr<session::SessionActor>> got(8);
    std::vector<std::thread> threads;
    // Callers on other threads post to the loop, which the hub lives on.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { boost::asio::post(io, [&, i] { got[i] = ok(hub->actor(row)); }); });
    for (auto& t : threads) t.join();
    until([&] { return std::ranges::all_of(got, [](const auto& a) { return a != nullptr; }); });
    for (const auto& a : got) EXPECT_EQ(a, got[0]);
    EXPECT_EQ(hub->process_state("c1:C1:1.0"), "cold");
}

TEST_F(HubTest, UnknownRuntimeIsRefusedAndMakesNoActor) {
    auto row = add("c1:C1:2.0", "p1", false, "Claude");
    auto made = hub->actor(row);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().full(), "session c1:C1:2.0 runs an unknown runtime Claude");
    // need for a session without an actor makes none.
    hub->need("c1:C1:2.0", "x");
    EXPECT_EQ(hub->process_state("c1:C1:2.0"), "cold");
    EXPECT_EQ(hub->running(), 0u);
}

TEST_F(HubTest, HoldsCountByReason) {
    struct Case {
        std::vector<HoldReason> held;
        std::vector<HoldReason> released;
        bool still_held;
    };
    const std::vector<Case> cases = {
        {{HoldReason::Station, HoldReason::Station}, {HoldReason::Station}, false},
        {{HoldReason::Station, HoldReason::Workspace}, {HoldReason::Workspace}, true},
        {{HoldReason::Workspace}, {HoldReason::Station}, true},
        {{}, {HoldReason::Station}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto h = make({});
        for (auto r : cases[i].held) h->hold(r);
        for (auto r : cases[i].released) h->release(r);
        EXPECT_EQ(h->held(), cases[i].still_held) << "case " << i;
    }
}

TEST_F(HubTest, ReleasingTheLastHoldKicksSessionsWithPendingMessages) {
    add("c1:C1:3.0", "p1");
    auto thread = ok(store->open_thread("slack:T1", "C1", "3.0", std::nullopt, std::nullopt)).id;
    ok(store->join_thread(thread, "c1:C1:3.0", "c1"));
    store::NewMessage m(thread, "3.1", store::AuthorKind::Person, "U1", "hello");
    auto n = ok(store->insert_message(m)).n;
    ok(store->deliver(thread, n, {"c1:C1:3.0"}));
    hub->hold(HoldReason::Station);
    hub->hold(HoldReason::Workspace);
    hub->release(HoldReason::Workspace);
    EXPECT_EQ(hub->process_state("c1:C1:3.0"), "cold");
    run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(driver->opens().empty());
    hub->release(HoldReason::Station);
    EXPECT_TRUE(until([&] { return !driver->opens().empty(); }));
    // The scripted turn stays open: the session counts as running.
    EXPECT_TRUE(until([&] { return hub->running() == 1; }));
    EXPECT_EQ(hub->process_state("c1:C1:3.0"), "running");
}

TEST(TrimWarm, EvictsOnlyTheExcessThatIdledTheWarmTime) {
    constexpr std::int64_t min = 60'000;
    struct Case {
        std::vector<std::int64_t> idle;
        std::vector<std::size_t> evicted;
    };
    const std::vector<Case> cases = {
        {{40 * min, 35 * min, 10 * min, 5 * min, 3 * min, 1 * min}, {0, 1}},
        {{40 * min, 20 * min, 10 * min, 5 * min, 3 * min, 1 * min}, {0}},
        {{1 * min, 3 * min, 40 * min, 5 * min, 35 * min, 10 * min}, {2, 4}},  // longest idle first
        {{400 * min, 300 * min, 200 * min}, {}},                              // within the limit
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(to_evict(cases[i].idle, 4, 1'800'000), cases[i].evicted) << "case " << i;
}

pool::ProfileHealth quota_at(std::int64_t at) {
    pool::ProfileHealth h;
    h.quota = boost::json::value{{"state", "ok"}, {"windows", boost::json::array{}}, {"checkedAt", at}};
    return h;
}

TEST_F(HubTest, SpendMarksCountUntilANewerQuotaReading) {
    add("c1:C1:4.0", "p1", true);
    const auto before = store::now_ms() - 1000;
    ok(hub->spend("c1:C1:4.0"));
    EXPECT_TRUE(hub->health_of("p1").spent);
    EXPECT_FALSE(hub->health_of("p2").spent);
    // An older reading leaves the mark; a reading after it drops the mark for good.
    hub->set_profile_health([&](std::string_view) { return quota_at(before); });
    EXPECT_TRUE(hub->health_of("p1").spent);
    hub->set_profile_health([&](std::string_view) { return quota_at(store::now_ms() + 1000); });
    EXPECT_FALSE(hub->health_of("p1").spent);
    hub->set_profile_health([&](std::string_view) { return pool::ProfileHealth{}; });
    EXPECT_FALSE(hub->health_of("p1").spent);
}

TEST_F(HubTest, RunOnKeepsAPinnedSpentProfileAndMovesAnUnpinnedOne) {
    add("c1:C1:5.0", "p1", true);
    add("c1:C1:6.0", "p1", false);
    // Marks p1 spent; a pinned session is not moved.
    EXPECT_EQ(ok(hub->spend("c1:C1:5.0")), std::nullopt);
    EXPECT_EQ(ok(hub->run_on("c1:C1:5.0"))->id, "p1");
    EXPECT_EQ(ok(hub->run_on("c1:C1:6.0"))->id, "p2");
    auto moved = ok(store->get_session("c1:C1:6.0"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->profile, "p2");
    EXPECT_FALSE(moved->profile_pinned);
    EXPECT_GT(hub->last_picked_of("p2"), 0);
    EXPECT_EQ(hub->last_picked_of("p1"), 0);
}

TEST_F(HubTest, SpendMovesAnUnpinnedSessionAndNamesBothProfiles) {
    add("c1:C1:7.0", "p1");
    auto moved = ok(hub->spend("c1:C1:7.0"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, std::make_pair(std::string("First"), std::string("Second")));
    // Now both are spent: nothing can take the session.
    EXPECT_EQ(ok(hub->spend("c1:C1:7.0")), std::nullopt);
    auto missing = hub->spend("c1:nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "unknown session c1:nope");
}

TEST_F(HubTest, RunOnRefusals) {
    add("c1:C1:8.0", "p1", false, "codex");
    auto none = hub->run_on("c1:C1:8.0");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "session c1:C1:8.0: no profile runs codex");
    auto unknown = hub->run_on("c1:C9:9.0");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full(), "unknown session c1:C9:9.0");
}

TEST_F(HubTest, DependencyAnswers) {
    EXPECT_EQ(ok(hub->driver(RuntimeKind::claude)), driver);
    auto codex = hub->driver(RuntimeKind::codex);
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error().full(), "no codex driver");
    // A later driver of a kind replaces an earlier one.
    auto second = std::make_shared<orvane::testing::ScriptDriver>();
    EXPECT_EQ(ok(make({driver, second})->driver(RuntimeKind::claude)), second);

    EXPECT_EQ(hub->chat("tovik"), nullptr);
    auto tovik = hub->chat_of("tovik");
    ASSERT_FALSE(tovik);
    EXPECT_EQ(tovik.error().full(), "connect tovik is not connected");

    EXPECT_EQ(hub->repos_dir(), dir.path() / "data" / "repos");
    EXPECT_EQ(hub->memory_path(), dir.path() / "agents" / "MEMORY.md");
    EXPECT_TRUE(hub->background_on_message("c1:unknown"));
    config->profiles[0].background_on_message = false;
    add("c1:C1:10.0", "p1");
    EXPECT_FALSE(hub->background_on_message("c1:C1:10.0"));
    EXPECT_EQ(hub->link("c1:C1:10.0"), std::nullopt);
    EXPECT_TRUE(run(hub->stop_jobs("c1:C1:10.0")));
}

TEST(StopCommand, MentionsThenADashAndStop) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"-stop", true},           {"  -STOP \n\n", true},     {"<@U1>  -STOP", true},
        {"<@U1><@B2>-Stop", true}, {"stop", false},            {"-stop now", false},
        {"<@U1>", false},          {"<@>-stop", false},         {"<@U-1> -stop", false},
        {"<@U1 -stop", false},     {"", false},                 {"-", false},
    };
    for (const auto& [text, stops] : cases) EXPECT_EQ(is_stop_command(text), stops) << text;
}

TEST(ConnectOf, FirstMatchingIdOrUnknown) {
    config::Config config;
    config.connects.resize(2);
    config.connects[0].id = "c1";
    config.connects[1].id = "c2";
    EXPECT_EQ(ok(connect_of(config, "c2")), &config.connects[1]);
    auto missing = connect_of(config, "C1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "unknown connect C1");
}

class HubThreads : public HubTest {
protected:
    std::int64_t slack_thread(const std::string& key, const std::string& ts) {
        auto id = ok(store->open_thread("slack:T1", "C1", ts, std::nullopt, std::nullopt)).id;
        ok(store->join_thread(id, key, "c1"));
        return id;
    }
    std::int64_t message(std::int64_t thread, const std::string& ts, const std::string& text) {
        return ok(store->insert_message(store::NewMessage(thread, ts, store::AuthorKind::Person, "U1", text))).n;
    }
};

TEST_F(HubThreads, TheSameMessageTwiceKicksOnce) {
    chat = std::make_shared<orvane::testing::RecordingChat>();
    add("c1:C1:11.0", "p1");
    auto thread = slack_thread("c1:C1:11.0", "11.0");
    auto n = message(thread, "11.1", "hello");
    ok(hub->hand_over(thread, n, {"c1:C1:11.0"}, "hello"));
    ASSERT_TRUE(until([&] { return driver->opens().size() == 1; }));
    ok(hub->hand_over(thread, n, {"c1:C1:11.0"}, "hello"));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(driver->opens().size(), 1u);
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{});
}

TEST_F(HubThreads, AStopCommandIsMarkedDeliveredAndKicksNobody) {
    add("c1:C1:12.0", "p1");
    auto thread = slack_thread("c1:C1:12.0", "12.0");
    auto n = message(thread, "12.1", "<@U1>  -STOP");
    ok(hub->hand_over(thread, n, {"c1:C1:12.0"}, "<@U1>  -STOP"));
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{});
    run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(driver->opens().empty());
}

TEST_F(HubThreads, RecoverSkipsAdoptedAndUnconnectedSessionsAndKicksTheRest) {
    chat = std::make_shared<orvane::testing::RecordingChat>();
    for (std::string key : {"c1:C1:13.0", "c1:C1:14.0", "c9:C1:15.0"}) {
        auto row = add(key, "p1");
        if (key.starts_with("c9")) {
            row.connect = "c9";
            ok(store->update_session("UPDATE sessions SET connect = ?1 WHERE key = ?2",
                                     {sqlite::Value(std::string("c9")), sqlite::Value(key)}, key));
        }
        auto thread = ok(store->open_thread("slack:T1", "C1", key.substr(6), std::nullopt, std::nullopt)).id;
        ok(store->join_thread(thread, key, row.connect));
        ok(store->deliver(thread, message(thread, key.substr(6) + "1", "hi"), {key}));
    }
    hub->adopt("c1:C1:13.0");
    ok(hub->recover());
    // Pending messages are kicked for adopted sessions too; the unconnected one is left.
    EXPECT_TRUE(until([&] { return driver->opens().size() == 2; }));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(driver->opens().size(), 2u);
    EXPECT_EQ(hub->process_state("c9:C1:15.0"), "cold");
}

TEST_F(HubThreads, SayRefusesThreadsOutsideTheBuiltInChat) {
    add("c1:C1:16.0", "p1");
    auto thread = slack_thread("c1:C1:16.0", "16.0");
    auto said = hub->say(thread, "u-1", "hi", {}, {}, std::nullopt);
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().full(), "no orvane chat " + std::to_string(thread));
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{});
    EXPECT_EQ(hub->open_chat("c1:C1:16.0", "u-1", std::nullopt).error().full(), "orvane chat is not available");
}

TEST_F(HubThreads, OnlyTheFirstOpenedChatBecomesTheHome) {
    Hub::Wiring wiring;
    wiring.executor = io.get_executor();
    wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
    wiring.store = store;
    wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(
        std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
    auto with_chat = Hub::create(std::move(wiring));
    auto row = add("c1:C1:17.0", "p1");
    ok(store->update_session("UPDATE sessions SET title = ?1 WHERE key = ?2",
                             {sqlite::Value(std::string("Plans")), sqlite::Value(row.key)}, row.key));
    auto first = ok(with_chat->open_chat(row.key, "u-1", std::nullopt));
    auto second = ok(with_chat->open_chat(row.key, "u-1", std::nullopt));
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.home, row.key);
    EXPECT_EQ(first.title, "Plans");
    EXPECT_EQ(second.home, std::nullopt);
    EXPECT_EQ(second.title, std::nullopt);
    EXPECT_EQ(ok(store->home_chat(row.key))->id, first.id);
    // A person's message there reaches the session.
    auto n = ok(with_chat->say(first.id, "u-1", "hello", {}, {}, std::nullopt));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{row.key});
}

TEST_F(HubThreads, SurfaceOfAConnect) {
    chat = std::make_shared<orvane::testing::RecordingChat>();
    EXPECT_EQ(hub->surface("tovik"), "tovik");
    EXPECT_EQ(hub->surface("c1"), "slack:c1");
    EXPECT_EQ(hub->surface("c7"), "slack:c7");
}

TEST_F(HubTest, TheJobsServiceIsHeldWeakly) {
    EXPECT_EQ(hub->jobs(), nullptr);
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    auto service = ok(jobs::Jobs::create(io.get_executor(), store, pool, dir.path(), nullptr, nullptr));
    hub->set_jobs(service);
    EXPECT_EQ(hub->jobs(), service);
    service.reset();
    EXPECT_EQ(hub->jobs(), nullptr);
}

}  // namespace
}  // namespace orvane::hub
