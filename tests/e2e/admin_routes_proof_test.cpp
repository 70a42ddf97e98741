// Members steer sessions of the real Claude Code and Codex tools through the admin API of a real
// station process (its test door), with curl as the client: a new session and a message in its
// built-in chat answered through chat_post, warming, stopping and evicting the runtime, a chat
// message injected in developer mode on a Slack connect, a conversation the real Claude Code ran
// on the machine continued as a session, and a job's log and stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_responses.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace e2e::slack_proof;

constexpr const char* kSlow = "take your time";
constexpr const char* kTicker = "start the ticker";
const std::string kAnn =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"owner","workspace":"w1","device":"d1"})";
const std::string kBo =
    R"(x-test-viewer: {"sub":"u2","email":"b@x.test","name":"Bo","role":"member","workspace":"w1","device":"d1"})";

// The chat model of the proofs, and a slow answer for a message that asks for one.
fakes::Reply model(const fakes::Call& call) {
    if (!call.tool_result && call.last_text.find(kSlow) != std::string::npos)
        return fakes::Reply::text("Thinking it over slowly, step by step.").paced(2s);
    if (!call.tool_result && call.last_text.find(kTicker) != std::string::npos)
        return fakes::Reply::tool_call("mcp__tovik__job_start",
                                       bj::serialize(bj::object{{"command", "echo one; echo two; sleep 600"},
                                                                {"name", "ticker"}}));
    return claude_model(call);
}

class AdminRoutesProof : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        station.set_data(work.path() / "data");
        fs::create_directories(station.data());
        bj::object connect{{"id", "c1"},
                           {"slack", {{"appToken", "xapp-1-A1-proof"}, {"botToken", kBotToken}}},
                           {"bind", {{"runtime", "claude"}, {"profile", "cl"}}}};
        bj::object config{{"http", {{"port", e2e::free_port()}}},
                          {"agentHome", (work.path() / "agents").string()},
                          {"profiles", claude_and_codex(station.data(), bin, claude.config, claude.env,
                                                        responses.base_url())},
                          {"connects", bj::array{std::move(connect)}}};
        std::ofstream(station.data() / "config.json") << bj::serialize(config);
        testing::join_workspace(station.data());
        responses.answer_with(codex_model);
        prime(slack);
        store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
    }
    void TearDown() override {
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }

    void start(bool dev = false) {
        auto l = launch(station, slack);
        l.env["ORVANE_DEV"] = dev ? std::optional<std::string>("1") : std::nullopt;
        l.env["TOVIK_DEV"] = std::nullopt;
        e2e::start_with_door(station, l, running, door);
    }

    // The answer of one request to the admin API, its body parsed.
    std::pair<int, bj::value> send(const std::string& method, const std::string& path, const std::string& body = {},
                                   const std::string& who = kAnn) {
        return e2e::admin_send(door, method, path, who, body);
    }
    std::string process_of(const std::string& key) {
        auto [status, view] = send("GET", "/sessions/" + key);
        if (status != 200 || !view.is_object() || !view.as_object().contains("session")) return "?";
        const auto* p = view.at("session").as_object().if_contains("process");
        return p && p->is_string() ? std::string(p->as_string()) : "?";
    }
    // The agent's answer as stored in the chat, once it is there.
    bool answered(std::int64_t thread) {
        auto entries = store->entries_between(thread, 1, 1'000);
        return entries && std::ranges::any_of(*entries, [](const store::EntryRow& e) {
                   return e.author_kind == store::AuthorKind::Agent && e.text == kAnswer;
               });
    }

    fakes::FakeAnthropic anthropic{model};
    fakes::FakeResponses responses;
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    testing::StationDir station{testing::station_test_program()};
    std::shared_ptr<store::Store> store;
    testing::Running running;
    unsigned short door = 0;
};

TEST_F(AdminRoutesProof, AMessageInANewSessionsChatIsAnsweredByEitherTool) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::string profile : {"cl", "cx"}) {
        const auto runtime = profile == "cl" ? "claude" : "codex";
        auto [made, session] = send("POST", "/sessions", bj::serialize(bj::object{{"runtime", runtime}, {"profile", profile}}));
        ASSERT_EQ(made, 200) << session;
        const auto key = std::string(session.at("key").as_string());
        const auto thread = session.at("thread").at("id").as_int64();
        auto [posted, n] = send("POST", "/threads/" + std::to_string(thread) + "/messages", R"({"text":"hi"})");
        ASSERT_EQ(posted, 200) << n;
        EXPECT_EQ(n, bj::parse(R"({"n":1})"));
        EXPECT_TRUE(testing::eventually([&] { return answered(thread); }, 180s)) << runtime << " did not answer";
        if (profile == "cl") {
            auto calls = anthropic.calls();
            EXPECT_TRUE(std::ranges::any_of(calls, [](const fakes::Call& c) {
                return thread_of(c.last_text).has_value() && c.last_text.find("hi") != std::string::npos;
            }));
        }
        // The other member's read mark is theirs: the answer is unread for Bo.
        auto [read, mark] = send("PUT", "/threads/" + std::to_string(thread) + "/read", R"({"n":1})", kBo);
        EXPECT_EQ(read, 200) << mark;
        EXPECT_EQ(mark.at("viewer"), "b@x.test");
    }
}

TEST_F(AdminRoutesProof, TheRuntimeIsWarmedStoppedAndEvicted) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto [made, session] = send("POST", "/sessions", R"({"runtime":"claude","profile":"cl"})");
    ASSERT_EQ(made, 200) << session;
    const auto key = std::string(session.at("key").as_string());
    const auto thread = session.at("thread").at("id").as_int64();

    auto [warmed, ok] = send("POST", "/sessions/" + key + "/warm");
    EXPECT_EQ(warmed, 202) << ok;
    EXPECT_TRUE(testing::eventually([&] { return process_of(key) == "warm"; }, 120s)) << process_of(key);

    send("POST", "/threads/" + std::to_string(thread) + "/messages", bj::serialize(bj::object{{"text", kSlow}}));
    ASSERT_TRUE(testing::eventually([&] { return process_of(key) == "running"; }, 120s)) << process_of(key);
    auto [stopped, body] = send("POST", "/sessions/" + key + "/stop");
    EXPECT_EQ(stopped, 200) << body;
    EXPECT_TRUE(testing::eventually([&] { return process_of(key) == "warm"; }, 60s)) << process_of(key);

    auto [evicted, again] = send("POST", "/sessions/" + key + "/evict");
    EXPECT_EQ(evicted, 200) << again;
    EXPECT_TRUE(testing::eventually([&] { return process_of(key) == "cold"; }, 60s)) << process_of(key);
    EXPECT_EQ(send("POST", "/sessions/nobody/stop").first, 404);
}

TEST_F(AdminRoutesProof, AnInjectedSlackMessageStartsATurnAnsweredInItsThread) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened";
    const auto body = bj::serialize(
        bj::object{{"connect", "c1"}, {"channel", kChannel}, {"ts", kTs}, {"user", "U1"}, {"text", kAsk}});
    EXPECT_EQ(send("POST", "/dev/inject", body, kBo).first, 404);
    auto [status, ok] = send("POST", "/dev/inject", body);
    ASSERT_EQ(status, 200) << ok;
    ASSERT_TRUE(testing::eventually([&] { return answer_of(slack).has_value(); }, 180s)) << "no answer reached Slack";
    EXPECT_EQ(answer_of(slack)->field("thread_ts"), kTs);
}

TEST_F(AdminRoutesProof, AMachineConversationOfTheRealClaudeCodeIsContinued) {
    // Claude Code writes its conversation under the station's HOME, as on the member's machine.
    const auto recorded = e2e::record_turns(work.path() / "recorded");
    fs::create_directories(station.dir.path() / ".claude");
    fs::copy(recorded.claude_home / "projects", station.dir.path() / ".claude" / "projects",
             fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(start());

    auto [listed, list] = send("GET", "/machine-sessions");
    ASSERT_EQ(listed, 200) << list;
    auto found = std::ranges::find_if(list.at("sessions").as_array(), [&](const bj::value& s) {
        return s.at("id") == recorded.claude_session.c_str();
    });
    ASSERT_NE(found, list.at("sessions").as_array().end()) << list;
    auto [read, said] = send("GET", "/machine-sessions/claude/" + recorded.claude_session);
    ASSERT_EQ(read, 200) << said;
    EXPECT_EQ(said.at("said").as_array().back().at("text"), recorded.claude_answer.c_str());

    auto [made, session] = send("POST", "/machine-sessions",
                                bj::serialize(bj::object{{"runtime", "claude"}, {"id", recorded.claude_session}}));
    ASSERT_EQ(made, 200) << session;
    const auto key = std::string(session.at("key").as_string());
    auto [again, listing] = send("GET", "/machine-sessions/claude/" + recorded.claude_session);
    EXPECT_EQ(listing.at("session").at("session"), key.c_str());
}

TEST_F(AdminRoutesProof, AJobAnAgentStartedIsFollowedAndStopped) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto [made, session] = send("POST", "/sessions", R"({"runtime":"claude","profile":"cl"})");
    ASSERT_EQ(made, 200) << session;
    const auto key = std::string(session.at("key").as_string());
    const auto thread = session.at("thread").at("id").as_int64();
    send("POST", "/threads/" + std::to_string(thread) + "/messages", bj::serialize(bj::object{{"text", kTicker}}));
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
        auto jobs = store->list_jobs(key);
        if (!jobs || jobs->empty()) return false;
        id = jobs->front().id;
        return true;
    }, 180s)) << "the agent started no job";

    ASSERT_TRUE(testing::eventually([&] {
        auto [status, log] = send("GET", "/jobs/" + id + "/log?lines=1");
        return status == 200 && log.at("text") == "two";
    }, 60s));
    auto [status, log] = send("GET", "/jobs/" + id + "/log");
    EXPECT_EQ(log.at("text"), "one\ntwo");
    EXPECT_EQ(log.at("state"), "running");
    EXPECT_EQ(log.at("follows"), true);
    auto [stopped, shown] = send("POST", "/jobs/" + id + "/stop");
    ASSERT_EQ(stopped, 200) << shown;
    EXPECT_EQ(shown.at("state"), "stopped");
    EXPECT_EQ(send("GET", "/jobs/" + id).second.at("state"), "stopped");
    EXPECT_EQ(send("GET", "/jobs/nope").first, 404);
}

}  // namespace
}  // namespace orvane
