// The station's Claude driver driving the real Claude Code command-line tool against the loopback
// Messages API: turns with text and tool calls, a failed model call, an abort of a running tool,
// an authentication failure, a resume in a new process and the child's death.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "asio_test.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "runtime/claude.hpp"
#include "store.hpp"

namespace orvane::runtime::claude {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::FakeAnthropic;
using fakes::FakeHttp;
using fakes::Reply;

// What the model answers, by the last thing the user said.
Reply script(const Call& c) {
    if (c.tool_result) return Reply::text("The tool said: " + *c.tool_result);
    if (c.last_text == "run bash") return Reply::tool_call("Bash", R"({"command":"echo hi-from-bash","description":"Say hi"})");
    if (c.last_text == "wait")
        return Reply::tool_call("Bash", R"({"command":"sleep 30 && echo slow-done","description":"Wait a while"})");
    if (c.last_text == "fail") return Reply::error(400, "invalid_request_error", "scripted failure");
    if (c.last_text == "bad key") return Reply::error(401, "authentication_error", "invalid x-api-key");
    return Reply::text("Hello from the fake.");
}

// One turn's events, written short: the live ones that matter and the turn's end.
struct Turn {
    std::string text;                 // streamed text, joined
    std::vector<std::string> tools;   // "Name input" of each tool step with its whole input
    std::vector<std::string> output;  // tool output deltas
    std::vector<std::string> phases;
    std::optional<TurnOutcome> outcome;
    std::vector<std::string> exits;
};

class ClaudeDriverE2E : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto s = store::Store::open(":memory:");
        ASSERT_TRUE(s) << s.error().full();
        store = *s;
        profile->id = "e2e";
        profile->access = AccessKind::env;
        profile->home = home.config;
        profile->envs["claude"] = home.env;
        profile->envs["claude"]["PATH"] = "/usr/bin:/bin";
        ClaudeDriver::Options options;
        options.keychain.tool = home.dir / "no-keychain-tool";
        options.keychain.temp_dir = home.dir;
        driver = std::make_shared<ClaudeDriver>(store, e2e::claude_program(), options);
    }
    void TearDown() override { run(driver->shutdown()); }

    OpenRequest request() {
        return OpenRequest{.profile = profile,
                           .cwd = home.work.string(),
                           .instructions = "Answer in one short line.",
                           .mcp_token = "mcp-secret-e2e",
                           .mcp_url = mcp.origin() + "/mcp",
                           .route = "e2e:C1:1.0"};
    }
    std::shared_ptr<AgentSession> open(OpenRequest r) {
        auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
        events.emplace(std::move(rx));
        auto s = run(driver->open(std::move(r), std::move(tx)));
        EXPECT_TRUE(s) << (s ? "" : s.error().full());
        return s ? *s : nullptr;
    }
    // Takes events until the turn ends (or `stop_when` holds for a live event), at most 60 s.
    Turn collect(const std::function<bool(const Turn&)>& stop_when = {}) {
        Turn t;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = events->try_recv();
            if (!e) {
                step();
                continue;
            }
            if (auto* l = e->as<RuntimeEvent::Live>()) {
                auto& what = l->event.what;
                if (auto* d = std::get_if<runtime::LiveEvent::Delta>(&what)) {
                    if (d->field == runtime::LiveField::text) t.text += d->text;
                    if (d->field == runtime::LiveField::output) t.output.push_back(d->text);
                } else if (auto* s = std::get_if<runtime::LiveEvent::Start>(&what); s && s->input) {
                    t.tools.push_back(s->tool.value_or("?") + " " + *s->input);
                } else if (auto* p = std::get_if<runtime::LiveEvent::Phase>(&what)) {
                    static constexpr const char* kNames[] = {"starting", "requesting", "responding", "working"};
                    t.phases.push_back(kNames[static_cast<int>(p->phase)]);
                }
                if (stop_when && stop_when(t)) return t;
            } else if (auto* end = e->as<RuntimeEvent::TurnEnded>()) {
                t.outcome = end->outcome;
                return t;
            } else if (auto* x = e->as<RuntimeEvent::Exited>()) {
                t.exits.push_back(x->how);
                return t;
            }
        }
        ADD_FAILURE() << "no end of the turn within 60 s";
        return t;
    }
    Turn turn(AgentSession& s, const std::string& input) {
        auto ok = run(s.prompt(input));
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().full());
        return collect();
    }

    FakeAnthropic api{script};
    FakeHttp mcp{[](const fakes::Request&) { return fakes::Answer{FakeHttp::text(404, "no MCP here")}; }};
    e2e::ClaudeHome home{api.origin()};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Profile> profile = std::make_shared<config::Profile>();
    std::shared_ptr<ClaudeDriver> driver;
    std::optional<EventReceiver> events;
};

TEST_F(ClaudeDriverE2E, TurnsRunThroughTheRealTool) {
    auto session = open(request());
    ASSERT_TRUE(session);

    auto hello = turn(*session, "hello");
    ASSERT_TRUE(hello.outcome);
    EXPECT_EQ(hello.outcome->kind, TurnOutcome::Kind::completed);
    EXPECT_EQ(hello.text, "Hello from the fake.");
    EXPECT_EQ(hello.phases, (std::vector<std::string>{"requesting", "responding", "working"}));
    EXPECT_FALSE(session->busy());

    auto bash = turn(*session, "run bash");
    ASSERT_TRUE(bash.outcome);
    EXPECT_EQ(bash.outcome->kind, TurnOutcome::Kind::completed);
    EXPECT_EQ(bash.tools, (std::vector<std::string>{R"(Bash {"command":"echo hi-from-bash","description":"Say hi"})"}));
    EXPECT_EQ(bash.output, (std::vector<std::string>{"hi-from-bash"}));
    EXPECT_EQ(bash.text, "The tool said: hi-from-bash");

    // A failed model call: the result says "success" and is_error true.
    auto failed = turn(*session, "fail");
    ASSERT_TRUE(failed.outcome);
    EXPECT_EQ(failed.outcome->kind, TurnOutcome::Kind::failed);
    EXPECT_EQ(failed.outcome->failure, FailureClass::model);
    EXPECT_NE(failed.outcome->detail.find("scripted failure"), std::string::npos) << failed.outcome->detail;

    // Abort a tool call that would run 30 s, once it runs.
    ASSERT_TRUE(run(session->prompt("wait")));
    auto started = collect([](const Turn& t) { return !t.tools.empty(); });
    ASSERT_EQ(started.tools.size(), 1u);
    auto asked = std::chrono::steady_clock::now();
    run(session->abort());
    auto aborted = collect();
    ASSERT_TRUE(aborted.outcome);
    EXPECT_EQ(aborted.outcome->kind, TurnOutcome::Kind::aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);

    auto after = turn(*session, "hello");
    ASSERT_TRUE(after.outcome);
    EXPECT_EQ(after.outcome->kind, TurnOutcome::Kind::completed);

    // What reached the model: the key of the profile and the appended instructions.
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().api_key, e2e::kApiKey);
    EXPECT_NE(calls.back().system.find("Answer in one short line."), std::string::npos);
    // The tool filled the MCP token into the header from the environment.
    bool bearer = false;
    for (auto& r : mcp.requests()) bearer |= r[boost::beast::http::field::authorization] == "Bearer mcp-secret-e2e";
    EXPECT_TRUE(bearer) << mcp.requests().size() << " MCP requests";

    run(session->dispose());
    auto gone = collect();
    ASSERT_EQ(gone.exits.size(), 1u);
    // The tool ends itself on SIGTERM (143) or is ended by it.
    EXPECT_TRUE(gone.exits[0] == "claude exited (143)" || gone.exits[0] == "claude exited (SIGTERM)") << gone.exits[0];
    EXPECT_TRUE(store->list_processes()->empty());
}

TEST_F(ClaudeDriverE2E, AConversationResumesInANewProcess) {
    auto first = open(request());
    ASSERT_TRUE(first);
    auto id = first->id();
    auto t = turn(*first, "remember the word heliotrope");
    ASSERT_TRUE(t.outcome);
    run(first->dispose());

    auto r = request();
    r.resume = id;
    auto second = open(r);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), id);
    auto again = turn(*second, "hello again");
    ASSERT_TRUE(again.outcome);
    EXPECT_EQ(again.outcome->kind, TurnOutcome::Kind::completed);
    // The model was given the earlier conversation.
    EXPECT_NE(api.calls().back().body.find("heliotrope"), std::string::npos);

    r.resume = "00000000-0000-4000-8000-000000000000";
    auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
    auto missing = run(driver->open(r, tx));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no claude transcript for session 00000000-0000-4000-8000-000000000000");
}

TEST_F(ClaudeDriverE2E, ARefusedKeyInterruptsTheTurnAsAnAuthenticationFailure) {
    auto session = open(request());
    ASSERT_TRUE(session);
    auto t = turn(*session, "bad key");
    ASSERT_TRUE(t.outcome);
    EXPECT_EQ(t.outcome->kind, TurnOutcome::Kind::failed);
    EXPECT_EQ(t.outcome->failure, FailureClass::auth);
    EXPECT_TRUE(t.outcome->detail.starts_with("401 ")) << t.outcome->detail;
    // The session takes the next turn.
    auto next = turn(*session, "hello");
    ASSERT_TRUE(next.outcome);
    EXPECT_EQ(next.outcome->kind, TurnOutcome::Kind::completed);
}

TEST_F(ClaudeDriverE2E, AKilledChildEndsTheTurnAndTheSession) {
    auto session = open(request());
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->prompt("wait")));
    auto started = collect([](const Turn& t) { return !t.tools.empty(); });
    ASSERT_EQ(started.tools.size(), 1u);
    auto pgid = static_cast<ClaudeSession&>(*session).process()->pgid();
    ASSERT_EQ(::kill(-pgid, SIGKILL), 0);
    auto ended = collect();
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(ended.outcome->kind, TurnOutcome::Kind::failed);
    EXPECT_EQ(ended.outcome->failure, FailureClass::exited);
    EXPECT_EQ(ended.outcome->detail, "claude exited (SIGKILL) during the turn");
    auto gone = collect();
    ASSERT_EQ(gone.exits.size(), 1u);
    EXPECT_EQ(gone.exits[0], "claude exited (SIGKILL)");
    auto refused = run(session->prompt("hello"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "claude session is closed");
}

}  // namespace
}  // namespace orvane::runtime::claude
