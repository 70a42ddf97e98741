// The hub over the real store, the built-in chat and the station's Claude driver running the real
// Claude Code command-line tool against the loopback Messages API: a session made by the admin
// road, a person's message in its chat, an input turn that completes and the station's notice that
// the turn gave no result; the session archived after it keeps a compressed copy of the tool's
// transcript; a watcher of the session sees a turn run live, its post and its timeline; a bug the
// session reported, listed fixed by the loopback cloud, is told to its agent and acknowledged.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_hub.hpp"
#include "asio_test.hpp"
#include "base/task_group.hpp"
#include "cloud_fixture.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "feedback.hpp"
#include "feedback_hooks.hpp"
#include "hub/hub.hpp"
#include "live.hpp"
#include "live_turn.hpp"
#include "process_run.hpp"
#include "runtime/claude.hpp"
#include "slack_proof.hpp"
#include "store.hpp"
#include "transcript.hpp"

namespace orvane::hub {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::Reply;

class HubOverClaude : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto opened = store::Store::open((home.dir / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        config->data_dir = home.dir / "data";
        config->agent_home = home.dir / "agents";
        config->max_nudges = 0;
        config::Profile p;
        p.id = "e2e";
        p.name = "E2E";
        p.access = AccessKind::env;
        p.runtimes = {RuntimeKind::claude};
        p.home = home.config;
        p.envs["claude"] = home.env;
        p.envs["claude"]["PATH"] = "/usr/bin:/bin";
        config->profiles = {p};
        runtime::claude::ClaudeDriver::Options options;
        options.keychain.tool = home.dir / "no-keychain-tool";
        options.keychain.temp_dir = home.dir;
        driver = std::make_shared<runtime::claude::ClaudeDriver>(store, e2e::claude_program(), options);
        hub = e2e::agent_hub(io.get_executor(), driver, store, config, door);
    }
    void TearDown() override { run(hub->shutdown()); }

    // A new session whose chat gets `text` from a person; its key and chat once the station's
    // notice that the turn gave no result has arrived, nothing when it did not come in time.
    std::optional<std::pair<std::string, store::ThreadRow>> turn(const std::string& text) {
        NewSessionRequest request;
        request.created_by = "u-1";
        auto made = hub->new_session(request);
        EXPECT_TRUE(made) << made.error().full();
        if (!made) return std::nullopt;
        auto said = hub->say(made->second.id, "u-1", text, {}, {}, std::nullopt);
        EXPECT_TRUE(said) << said.error().full();
        if (!said) return std::nullopt;
        auto notice = [&] {
            auto messages = store->messages_before(made->second.id, std::nullopt, 100);
            if (!messages) return false;
            for (const auto& m : *messages)
                if (m.author_kind == store::AuthorKind::Tovik && m.text.find("没有给出结果") != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(until(notice, 120s));
        if (!notice()) return std::nullopt;
        return std::move(*made);
    }

    // A message asking for a slow answer is posted into its chat first; the answer after the post
    // comes in two pieces 600 ms apart, long enough for the live view to measure a speed.
    fakes::FakeAnthropic api{[](const Call& c) {
        if (c.tool_result) return Reply::text("Done, slowly and steadily, piece by piece.").paced(600ms);
        if (c.last_text.find("slowly") != std::string::npos)
            if (auto to = e2e::slack_proof::thread_of(c.last_text))
                return Reply::tool_call("mcp__tovik__chat_post",
                                        boost::json::serialize(boost::json::object{{"to", *to}, {"text", "On it."}}));
        return Reply::text("Done.");
    }};
    // The agents' tools, served from a thread of their own; each call runs on the hub's loop.
    testing::DoorThread door;
    e2e::ClaudeHome home{api.origin()};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<runtime::claude::ClaudeDriver> driver;
    std::shared_ptr<Hub> hub;
};

TEST_F(HubOverClaude, ANewSessionsChatMessageRunsATurnAndTheNoResultNoticeArrives) {
    auto made = turn("hello there");
    ASSERT_TRUE(made);
    const auto& key = made->first;
    auto turns = store->list_turns(key);
    ASSERT_TRUE(turns);
    ASSERT_EQ(turns->size(), 1u);
    EXPECT_EQ(turns->begin()->second.kind, "input");
    EXPECT_EQ(turns->begin()->second.outcome, "completed");
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().last_text.find("hello there"), std::string::npos) << calls.back().last_text;
}

TEST_F(HubOverClaude, AnArchivedSessionKeepsTheToolsTranscriptByteForByte) {
    auto made = turn("please remember this");
    ASSERT_TRUE(made);
    const auto& key = made->first;
    auto row = store->get_session(key);
    ASSERT_TRUE(row && *row);
    ASSERT_TRUE((*row)->runtime_session_id);
    auto path = transcript::transcript_path(RuntimeKind::claude, home.config, *(*row)->runtime_session_id);
    ASSERT_TRUE(path);

    auto archived = run(hub->archive_by(key, true, "manual"));
    ASSERT_TRUE(archived) << archived.error().full();
    // The warm tool is ended by archiving; its transcript is final only once it has gone.
    ASSERT_TRUE(until([&] { return hub->process_state(key) == "cold"; }, 60s));
    auto after = store->get_session(key);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->archived_by, "manual");

    const auto copy = hub->transcript_copy(key);
    EXPECT_EQ(copy.parent_path(), store->archive_dir() / "transcripts");
    orvane::testing::Launch launch;
    launch.args = {"/usr/bin/zstd", "-dc", copy.string()};
    auto unpacked = orvane::testing::run(launch);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const auto original = orvane::testing::slurp(path->string());
    ASSERT_NE(original.find("please remember this"), std::string::npos);
    EXPECT_EQ(unpacked.out, original);
}

TEST_F(HubOverClaude, AWatcherSeesTheNextTurnRunItsPostAndItsTimeline) {
    // The first turn leaves a transcript, which the subscription replays.
    auto made = turn("hello there");
    ASSERT_TRUE(made);
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    run(hub->live()->subscribe(made->first, 0, std::nullopt, std::move(tx)));
    auto said = hub->say(made->second.id, "u-1", "answer slowly please", {}, {}, std::nullopt);
    ASSERT_TRUE(said) << said.error().full();

    e2e::LiveTurn watch(std::move(rx));
    ASSERT_TRUE(until([&] { return watch.done("piece by piece"); }, 120s)) << watch.dump();
    watch.check();
}

TEST_F(HubOverClaude, AFixedBugIsToldToTheSessionThatReportedItAndAcknowledged) {
    auto made = turn("hello there");
    ASSERT_TRUE(made);
    const auto& key = made->first;
    // The station's own signed query of fixed reports, at a station enrolled at the loopback
    // cloud; the process's hook slot keeps its first value, so the round is given it directly.
    orvane::testing::EnrolledAtFakeCloud enrolled;
    enrolled.cloud.answer("/v1/feedback/fixed", 200,
                          boost::json::serialize(boost::json::object{
                              {"fixed", boost::json::array{boost::json::object{{"id", "r1"},
                                                                               {"number", 7},
                                                                               {"title", "Crash on start"},
                                                                               {"parts", boost::json::array{"cloud"}},
                                                                               {"session", key}}}}}));
    feedback::FixedPoll poll;
    poll.notify = [weak = std::weak_ptr(hub)](std::string_view session, std::string text) -> Status {
        auto h = weak.lock();
        if (!h) return fail("station is shutting down");
        return h->notify(session, std::move(text));
    };
    poll.hook = [client = enrolled.client, cloud = enrolled.shared,
                 secret = enrolled.key]() -> std::optional<feedback::FixedHook> {
        return [client, cloud, secret](std::vector<std::string> told) {
            return station::ask_fixed(client, cloud, secret, std::move(told));
        };
    };
    poll.web_host = [] { return std::string("app.example"); };
    // The first round's wait is what the station's start would give it, shortened.
    poll.first = 10ms;
    TaskGroup rounds(io.get_executor(), "fixed reports");
    rounds.spawn(feedback::fixed_reports_loop(std::move(poll)));

    const std::string notice =
        "The orvane team fixed a bug reported from this session: FB-7 \"Crash on start\". The fix is live now. Tell "
        "the person who reported it, where they reported it, briefly and in their language; nothing else needs doing.";
    auto heard = [&] {
        auto calls = api.calls();
        return std::ranges::any_of(calls, [&](const Call& c) { return c.last_text.find(notice) != std::string::npos; });
    };
    auto told = [&] { return enrolled.cloud.posts("/v1/feedback/fixed").size() >= 2; };
    EXPECT_TRUE(until(heard, 120s)) << "the model never saw the notice";
    EXPECT_TRUE(until(told, 30s)) << "the report was never acknowledged";
    // Stopped before anything can fail: the round's task holds the enrolled station's client.
    EXPECT_EQ(run(rounds.shutdown(5s)), 0u);

    const auto posts = enrolled.cloud.posts("/v1/feedback/fixed");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(boost::json::parse(posts[0].body()), boost::json::parse(R"({"told":[]})"));
    EXPECT_EQ(boost::json::parse(posts[1].body()), boost::json::parse(R"({"told":["r1"]})"));
    EXPECT_TRUE(enrolled.cloud.faults().empty()) << enrolled.cloud.faults().front();
}

}  // namespace
}  // namespace orvane::hub
