// A session actor driving the real Claude Code command-line tool through the station's Claude
// driver against the loopback Messages API: a chat message becomes a turn that completes, and a
// refused key gives the one retry in a new process; a turn cut off by leaving the workspace ends its
// process and is resumed by a later recovery.
#include <gtest/gtest.h>

#include "asio_test.hpp"
#include "base/sqlite.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "runtime/claude.hpp"
#include "session/session.hpp"
#include "session_deps.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::session {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::Reply;

constexpr const char* kKey = "c1:C1:1.0";

class ActorOverClaude : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto opened = store::Store::open((home.dir / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        deps->store_ = store;
        deps->chats["c1"] = slack;
        deps->nudges = 0;
        deps->profile->id = "e2e";
        deps->profile->access = AccessKind::env;
        deps->profile->home = home.config;
        deps->profile->envs["claude"] = home.env;
        deps->profile->envs["claude"]["PATH"] = "/usr/bin:/bin";
        runtime::claude::ClaudeDriver::Options options;
        options.keychain.tool = home.dir / "no-keychain-tool";
        options.keychain.temp_dir = home.dir;
        driver = std::make_shared<runtime::claude::ClaudeDriver>(store, e2e::claude_program(), options);
        deps->driver_ = driver;

        auto row = testing::session_row(kKey);
        row.profile = "e2e";
        row.workspace = home.work.string();
        row.token = "mcp-secret-e2e";
        ASSERT_TRUE(store->insert_session(row));
        auto thread = store->open_thread("slack:T1", "C1", "1.0", std::nullopt, std::nullopt);
        ASSERT_TRUE(thread);
        thread_id = thread->id;
        ASSERT_TRUE(store->join_thread(thread_id, kKey, "c1"));
        actor = SessionActor::create(io.get_executor(), kKey, RuntimeKind::claude, deps);
    }
    void TearDown() override {
        if (auto agent = actor->agent()) run(agent->dispose());
        run(driver->shutdown());
    }

    void say(const std::string& text) {
        auto ts = "1700000001." + std::to_string(100000 + ++said);
        auto n = store->insert_message(store::NewMessage(thread_id, ts, store::AuthorKind::Person, "U1", text));
        ASSERT_TRUE(n);
        ASSERT_TRUE(store->deliver(thread_id, n->n, {kKey}));
    }
    bool running() { return store->get_session(kKey).value()->running; }
    // (kind, outcome, detail) of every turn row, oldest first.
    std::vector<std::string> turns() {
        std::vector<std::string> out;
        auto rows = store->list_turns(kKey).value();
        for (auto& [id, t] : rows)
            out.push_back(t.kind + " " + t.outcome.value_or("-") + (t.detail ? " " + *t.detail : ""));
        return out;
    }
    bool ended(std::size_t count) {
        auto rows = store->list_turns(kKey).value();
        std::size_t done = 0;
        for (auto& [id, t] : rows) done += t.outcome.has_value();
        return done >= count && actor->settled();
    }

    fakes::FakeAnthropic api{[](const Call& c) {
        if (c.last_text.find("bad key") != std::string::npos)
            return Reply::error(401, "authentication_error", "invalid x-api-key");
        if (c.last_text.find("long task") != std::string::npos) return Reply::text("Working on it.").paced(3s);
        return Reply::text("Done.");
    }};
    fakes::FakeHttp mcp{[](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::text(404, "no MCP here")}; }};
    e2e::ClaudeHome home{api.origin()};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<orvane::testing::TestDeps> deps = std::make_shared<orvane::testing::TestDeps>();
    std::shared_ptr<orvane::testing::RecordingChat> slack = std::make_shared<orvane::testing::RecordingChat>();
    std::shared_ptr<runtime::claude::ClaudeDriver> driver;
    std::shared_ptr<SessionActor> actor;
    std::int64_t thread_id = 0;
    int said = 0;
};

TEST_F(ActorOverClaude, AMessageBecomesATurnThatCompletes) {
    say("hello there");
    (void)actor->kick();
    ASSERT_TRUE(until([&] { return running(); }, 60s));
    ASSERT_TRUE(until([&] { return ended(1); }, 120s)) << ::testing::PrintToString(turns());
    EXPECT_FALSE(running());
    EXPECT_EQ(turns(), (std::vector<std::string>{"input completed"}));
    EXPECT_TRUE(store->pending_messages(kKey)->empty());
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().last_text.find("hello there"), std::string::npos) << calls.back().last_text;
}

TEST_F(ActorOverClaude, ARefusedKeyIsRetriedOnceInANewProcess) {
    say("bad key, first");
    (void)actor->kick();
    ASSERT_TRUE(until([&] { return running(); }, 60s));
    auto first = actor->agent();
    ASSERT_TRUE(first);
    ASSERT_TRUE(until([&] { return ended(2); }, 180s)) << ::testing::PrintToString(turns());
    auto rows = turns();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with("input failed auth: 401 ")) << rows[0];
    EXPECT_EQ(rows[1], "auth_retry completed");
    auto second = actor->agent();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second) << "a new Claude process";
    EXPECT_EQ(second->id(), first->id()) << "the conversation goes on";
    EXPECT_FALSE(running());
    EXPECT_EQ(api.calls().back().last_text, std::string(kAuthRetryPrompt));
}

TEST_F(ActorOverClaude, ASuspendedBusyTurnEndsItsProcessAndRecoveryResumesIt) {
    say("a long task");
    (void)actor->kick();
    ASSERT_TRUE(until([&] { return actor->agent() && actor->agent()->busy(); }, 60s));
    ASSERT_TRUE(until([&] { return !store->list_processes()->empty(); }, 30s));
    (void)actor->suspend();
    ASSERT_TRUE(until([&] { return actor->settled(); }, 30s));
    EXPECT_FALSE(actor->agent());
    EXPECT_TRUE(store->list_processes()->empty()) << "the process group was ended";
    EXPECT_TRUE(running()) << "to be resumed";
    EXPECT_EQ(turns(), (std::vector<std::string>{"input aborted other: the station left its workspace"}));

    (void)actor->recover();
    ASSERT_TRUE(until([&] { return ended(2); }, 120s)) << ::testing::PrintToString(turns());
    EXPECT_EQ(turns().back(), "resume completed");
    EXPECT_FALSE(running());
    EXPECT_NE(api.calls().back().last_text.find("The station restarted while you were in the middle of a turn"),
              std::string::npos);
}

}  // namespace
}  // namespace orvane::session
