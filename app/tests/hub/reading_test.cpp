// The live hub as the hub wires it: the two lookups over the real store and configuration, and
// the agent tools and deletions that feed it or read it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "hub/tools.hpp"
#include "base/sqlite.hpp"
#include "hub/reading.hpp"
#include "hub_fixture.hpp"
#include "live.hpp"

namespace orvane::hub {
namespace {

using store::testing::ok;
using M = live::LiveMessage;

class LiveWiring : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        config->profiles[0].home = dir.path() / "home-p1";
        projects = config->profiles[0].home / "projects" / "w";
        std::filesystem::create_directories(projects);
        std::ofstream lines(projects / "run-1.jsonl");
        for (int i = 0; i < 3; ++i)
            lines << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text","text":"step )"
                  << i << R"("}]}})" << "\n";
    }
    // A session of profile p1 (or `profile`) with the runtime session `run`, when given.
    void session(const std::string& key, std::optional<std::string> run, std::string runtime = "claude",
                 std::string profile = "p1") {
        add(key, {}, std::move(runtime));
        ok(store->update_session("UPDATE sessions SET runtime_session_id = ?1, profile = ?2 WHERE key = ?3",
                                 {run ? sqlite::Value(*run) : sqlite::Value(sqlite::Null{}), profile, key}, key));
    }
    std::filesystem::path projects;
};

TEST_F(LiveWiring, TheTranscriptIsFoundOnlyForAKnownRuntimeOnAConfiguredProfile) {
    session("ok", "run-1");
    session("no-run", std::nullopt);
    session("odd-runtime", "run-1", "Claude");
    session("no-profile", "run-1", "claude", "p9");
    session("no-file", "run-2");
    for (const char* key : {"no-run", "odd-runtime", "no-profile", "no-file", "missing"})
        EXPECT_FALSE(live_transcript_of(*store, *config, key)) << key;
    auto found = live_transcript_of(*store, *config, "ok");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, RuntimeKind::claude);
    EXPECT_EQ(found->second, projects / "run-1.jsonl");
}

TEST_F(LiveWiring, AnAgentsPostReachesTheWatchedTimelineAndADeletionEndsTheWatch) {
    session("s1", "run-1");
    thread("100.1", "s1");
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    run(hub->live()->subscribe("s1", 0, std::nullopt, std::move(tx)));
    auto replay = rx.try_recv();
    ASSERT_TRUE(replay);
    EXPECT_EQ(std::get<M::Timeline>((*replay)->what).entries.size(), 3u);
    ASSERT_TRUE(rx.try_recv());

    auto said = run(chat_post(*hub, "s1", args(R"({"to":"C1/100.1","text":"halfway"})")));
    ASSERT_TRUE(said) << said.error().full();
    auto post = rx.try_recv();
    ASSERT_TRUE(post);
    const auto& timeline = std::get<M::Timeline>((*post)->what);
    EXPECT_EQ(timeline.start, 3u);
    ASSERT_EQ(timeline.entries.size(), 2u);
    EXPECT_EQ(timeline.entries[0], live_posts_by(*store, "s1")[0]);
    EXPECT_NE(timeline.entries[0].text.find("halfway"), std::string::npos);

    // session_history reads the same timeline.
    auto history = run(session_history(*hub, "s1", args(R"({"chat":"s1"})")));
    ASSERT_TRUE(history);
    EXPECT_EQ(history->substr(0, history->find('\n')), "Session s1 (claude): entries #0–#4 of 5.");

    ok(run(hub->delete_session("s1")));
    std::vector<M> rest;
    run([&]() -> boost::asio::awaitable<void> {
        while (auto m = co_await rx.recv()) rest.push_back(**m);
    }());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<M::Clear>(rest[0].what));
    EXPECT_FALSE(hub->live()->tracked("s1"));
}

TEST_F(LiveWiring, ThePostAfterAThousandIsItselfInTheWatchedTimeline) {
    session("s1", "run-1");
    thread("100.1", "s1");
    // 999 earlier posts in another thread, stamped later than any post made now: the session's
    // newest post by time is none of the one being made.
    const auto other = thread("200.1", "s1", "C2");
    constexpr std::int64_t kLater = 4'102'444'800'000;  // 2100-01-01
    for (int i = 0; i < 999; ++i) {
        store::NewMessage earlier(other, "200." + std::to_string(1000 + i), store::AuthorKind::Agent, "s1",
                                  "earlier " + std::to_string(i));
        earlier.at = kLater;
        ok(store->insert_message(std::move(earlier)));
    }
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    run(hub->live()->subscribe("s1", 0, std::nullopt, std::move(tx)));
    auto replay = rx.try_recv();
    ASSERT_TRUE(replay);
    EXPECT_EQ(std::get<M::Timeline>((*replay)->what).entries.size(), 3u + 2 * 999);
    ASSERT_TRUE(rx.try_recv());

    auto said = run(chat_post(*hub, "s1", args(R"({"to":"C1/100.1","text":"the thousandth","kind":"all_done",)"
                                              R"("done":"all merged"})")));
    ASSERT_TRUE(said) << said.error().full();
    EXPECT_NE(said->find("Posted to C1/100.1"), std::string::npos) << *said;
    auto post = rx.try_recv();
    ASSERT_TRUE(post);
    const auto& timeline = std::get<M::Timeline>((*post)->what);
    EXPECT_EQ(timeline.start, 3u + 2 * 999);
    ASSERT_EQ(timeline.entries.size(), 2u);
    EXPECT_NE(timeline.entries[0].text.find("the thousandth"), std::string::npos) << timeline.entries[0].text;
    // The same entries as a whole read of the session's posts gives for it.
    const auto all = live_posts_by(*store, "s1");
    auto same = std::find(all.begin(), all.end(), timeline.entries[0]);
    ASSERT_NE(same, all.end());
    ASSERT_NE(same + 1, all.end());
    EXPECT_EQ(*(same + 1), timeline.entries[1]);
}

TEST_F(LiveWiring, HistoryWithoutAWatcherReadsTheFileAndWeavesThePosts) {
    session("s1", "run-1");
    thread("100.1", "s1");
    ASSERT_TRUE(run(chat_post(*hub, "s1", args(R"({"to":"C1/100.1","text":"done"})"))));
    EXPECT_FALSE(hub->live()->tracked("s1"));
    auto history = run(session_history(*hub, "s1", args(R"({"chat":"s1"})")));
    ASSERT_TRUE(history);
    EXPECT_EQ(history->substr(0, history->find('\n')), "Session s1 (claude): entries #0–#4 of 5.");
    EXPECT_NE(history->find("done"), std::string::npos);
}

}  // namespace
}  // namespace orvane::hub
