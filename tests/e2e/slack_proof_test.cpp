// From a Slack message to the agent's answer, on each real agent tool: the real
// `orvane-station run` in a workspace, its one Slack connect talking to the loopback Slack over
// Socket Mode, the connect bound to a profile of the real Claude Code or Codex tool whose model
// is a loopback fake. The fake model reads the thread it was written from in the framed message
// and answers there with chat_post, declaring the work done; Slack then holds that answer.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_responses.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"
// The station tests' way of putting a data directory in a workspace.
#include "../../station/tests/workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChannel = "C1";
constexpr const char* kTs = "1700000000.000100";
constexpr const char* kAsk = "<@UBOT> please wrap up the release";
constexpr const char* kAnswer = "The release is wrapped up.";
constexpr const char* kResumeKey = "tovik:resume-1";

// What the fake model does with what it was sent, on either tool.
struct Move {
    enum Kind { answer, post, end } kind = answer;
    std::string to;  // the thread to post in
};

// The thread attribute of the framed chat message in `text`, when it holds one.
std::optional<std::string> thread_of(std::string_view text) {
    if (text.find("<message ") == std::string_view::npos) return std::nullopt;
    const std::string_view attr = " thread=\"";
    auto at = text.find(attr);
    if (at == std::string_view::npos) return std::nullopt;
    at += attr.size();
    auto end = text.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at, end - at));
}

// A chat message: post the answer into its thread and declare the work done. The call's result:
// end the turn. Anything else (the station's resume prompt): answer in text.
Move next_move(std::string_view last_text, bool tool_result) {
    if (tool_result) return {Move::end, {}};
    if (auto to = thread_of(last_text)) return {Move::post, *to};
    return {Move::answer, {}};
}

bj::object post_arguments(const std::string& to) {
    return {{"to", to},
            {"text", kAnswer},
            {"kind", "all_done"},
            {"done", "the release notes are merged as 4f1c2e9 and the build is published"}};
}

struct Runtime {
    const char* name;
    bool resume_first;  // a session row of this tool left running is taken up before the message
};

class SlackProof : public ::testing::TestWithParam<Runtime> {
protected:
    void SetUp() override {
        const std::string runtime = GetParam().name;
        fs::create_directories(bin);
        fs::create_symlink(runtime == "claude" ? e2e::claude_program() : e2e::codex_program(), bin / runtime);
        // The tools' launchers are node scripts.
        const std::string path = bin.string() + ":" + fs::path(e2e::on_path("node")).parent_path().string() + ":/usr/bin:/bin";

        // The Codex tool refuses a home under /tmp: the data directory, and the homes in it,
        // are in the build tree.
        station.set_data(work.path() / "data");
        fs::create_directories(station.data());
        bj::object env{{"PATH", path}};
        bj::object profile{{"id", "e2e"}, {"name", "E2E"}, {"runtime", runtime}, {"access", {{"kind", "env"}}}};
        if (runtime == "claude") {
            for (const auto& [name, value] : claude.env) env[name] = value;
            env["ENABLE_TOOL_SEARCH"] = "false";
            profile["home"] = claude.config.string();
        } else {
            e2e::write_codex_config(station.data() / "homes" / "e2e", responses.base_url());
            env["FAKE_KEY"] = "fake-key";
            // Anything that tries an outside host fails at once on a closed loopback port.
            env["HTTPS_PROXY"] = "http://127.0.0.1:9";
            env["HTTP_PROXY"] = "http://127.0.0.1:9";
            env["NO_PROXY"] = "127.0.0.1,localhost";
            profile["home"] = "homes/e2e";
        }
        profile["env"] = std::move(env);
        bj::object connect{{"id", "c1"},
                           {"slack", {{"appToken", "xapp-1-A1-proof"}, {"botToken", "xoxb-proof"}}},
                           {"bind", {{"runtime", runtime}, {"profile", "e2e"}}}};
        bj::object config{{"http", {{"port", e2e::free_port()}}},
                          {"agentHome", (work.path() / "agents").string()},
                          {"profiles", bj::array{std::move(profile)}},
                          {"connects", bj::array{std::move(connect)}}};
        std::ofstream(station.data() / "config.json") << bj::serialize(config);
        testing::join_workspace(station.data());

        auto opened = store::Store::open((station.data() / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;

        slack.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"}, {"user_id", "UBOT"},
                                                         {"bot_id", "BBOT"}}));
        slack.person("UBOT", {{"id", "UBOT"}, {"name", "orvane"}, {"real_name", "Orvane"}});
        slack.person("U1", {{"id", "U1"}, {"name", "ann"}, {"real_name", "Ann Lee"}});
        slack.channel(kChannel, {{"id", kChannel}, {"name", "release"}});
        // Posts answer with their own ts (the session's link and the agent's answer).
        for (const char* ts : {"1700000000.000200", "1700000000.000300"})
            slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", ts}, {"channel", kChannel}}));
    }

    void TearDown() override {
        if (running.pid > 0) {
            ::kill(running.pid, SIGTERM);
            auto out = testing::finish(running);
            // A station that ran a session still stops cleanly.
            EXPECT_EQ(out.status, 0) << out.err << out.out;
        }
    }

    // A session of this tool whose input turn was running when the station went away.
    void leave_a_turn_running() {
        const fs::path workspace = work.path() / "resume";
        fs::create_directories(workspace);
        const store::SessionRow row{.key = kResumeKey, .connect = "tovik", .runtime = GetParam().name,
                                    .profile = "e2e", .workspace = workspace.string(), .token = "resume-token"};
        ASSERT_NO_FATAL_FAILURE(e2e::leave_turn_running(*store, row));
    }

    void start() {
        auto launch = station.launch({"--port", "0"});
        launch.env["ORVANE_SLACK_API"] = slack.base();
        launch.env["TOVIK_SLACK_API"] = std::nullopt;
        running = testing::start(launch);
        ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    }

    bool turn_completed(const std::string& key, std::string_view kind) {
        auto turns = store->list_turns(key);
        if (!turns) return false;
        return std::ranges::any_of(*turns, [&](const auto& t) { return t.second.kind == kind && t.second.outcome == "completed"; });
    }

    // The session that follows the mentioned thread.
    std::optional<std::string> session_of_thread() {
        auto thread = store->thread_at("slack:T1", kChannel, kTs);
        if (!thread || !*thread) return std::nullopt;
        auto members = store->thread_sessions((*thread)->id);
        if (!members || members->empty()) return std::nullopt;
        return members->front().session;
    }

    // The model's requests that start a turn for the mention (not its tool's results).
    std::size_t turns_for_the_mention() {
        std::size_t n = 0;
        if (std::string_view(GetParam().name) == "claude") {
            for (const auto& c : anthropic.calls()) n += !c.tool_result && c.last_text.find(kAsk) != std::string::npos;
        } else {
            for (const auto& body : responses.requests()) {
                auto texts = fakes::user_texts(body);
                n += !fakes::tool_output(body) && !texts.empty() && texts.back().find(kAsk) != std::string::npos;
            }
        }
        return n;
    }

    // What the agent's chat_post answered, as the model was told it.
    std::vector<std::string> tool_results() {
        std::vector<std::string> out;
        if (std::string_view(GetParam().name) == "claude") {
            for (const auto& c : anthropic.calls())
                if (c.tool_result) out.push_back(*c.tool_result);
        } else {
            // The Codex tool tells its model the call's wall time first: "Wall time: …\nOutput:…".
            for (const auto& body : responses.requests())
                if (auto o = fakes::tool_output(body)) {
                    const std::string_view head = "\nOutput:";
                    auto at = o->starts_with("Wall time: ") ? o->find(head) : std::string::npos;
                    out.push_back(at == std::string::npos ? *o : o->substr(at + head.size()));
                }
        }
        return out;
    }

    void mention() {
        // Slack sends a mention in a channel twice: as the mention and as a channel message.
        bj::object mentioned{{"type", "app_mention"}, {"channel", kChannel}, {"user", "U1"}, {"text", kAsk},
                             {"ts", kTs}, {"event_ts", kTs}, {"team", "T1"}};
        bj::object message{{"type", "message"}, {"channel", kChannel}, {"channel_type", "channel"}, {"user", "U1"},
                           {"text", kAsk}, {"ts", kTs}, {"event_ts", kTs}, {"team", "T1"}};
        slack.socket().envelope(R"("env-mention")", mentioned);
        slack.socket().envelope(R"("env-message")", message);
    }

    fakes::FakeAnthropic anthropic{[](const fakes::Call& call) {
        auto move = next_move(call.last_text, call.tool_result.has_value());
        switch (move.kind) {
            case Move::post: return fakes::Reply::tool_call("mcp__tovik__chat_post", bj::serialize(post_arguments(move.to)));
            case Move::end: return fakes::Reply::text("Posted the answer.");
            case Move::answer: break;
        }
        return fakes::Reply::text("Picked up where I was.");
    }};
    fakes::FakeResponses responses;
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    testing::StationDir station;
    std::shared_ptr<store::Store> store;
    testing::Running running;
};

TEST_P(SlackProof, AMentionIsAnsweredInItsThreadThroughChatPost) {
    responses.answer_with([](const bj::value& body) {
        auto texts = fakes::user_texts(body);
        auto move = next_move(texts.empty() ? std::string() : texts.back(), fakes::tool_output(body).has_value());
        switch (move.kind) {
            case Move::post: return fakes::ModelReply::call("chat_post", "mcp__tovik", post_arguments(move.to));
            case Move::end: return fakes::ModelReply::text({"Posted ", "the answer."});
            case Move::answer: break;
        }
        return fakes::ModelReply::text({"Picked up ", "where I was."});
    });
    if (GetParam().resume_first) {
        ASSERT_NO_FATAL_FAILURE(leave_a_turn_running());
    }
    start();
    ASSERT_TRUE(slack.socket().open() || testing::eventually([&] { return slack.socket().open(); }, 30s))
        << "the connect never opened its socket";
    if (GetParam().resume_first) {
        ASSERT_TRUE(testing::eventually([&] { return turn_completed(kResumeKey, "resume"); }, 120s))
            << "no resume turn completed";
    }

    mention();
    const std::string thread = std::string(kChannel) + "/" + kTs;
    auto answered = [&] {
        for (const auto& c : slack.calls("chat.postMessage"))
            if (c.field("text") == kAnswer) return true;
        return false;
    };
    ASSERT_TRUE(testing::eventually(answered, 180s)) << "no answer reached Slack";
    std::optional<std::string> key;
    ASSERT_TRUE(testing::eventually([&] { return (key = session_of_thread()).has_value(); }, 10s));
    ASSERT_TRUE(testing::eventually([&] { return turn_completed(*key, "input"); }, 60s)) << "the turn did not complete";

    // Both envelopes were acknowledged.
    auto acknowledged = [&] {
        auto frames = slack.socket().frames();
        return std::ranges::count(frames, R"({"envelope_id":"env-mention"})") == 1 &&
               std::ranges::count(frames, R"({"envelope_id":"env-message"})") == 1;
    };
    EXPECT_TRUE(testing::eventually(acknowledged, 10s));

    // The status line was set while the agent worked, then cleared.
    auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& c : slack.calls("assistant.threads.setStatus"))
            if (c.field("channel_id") == kChannel && c.field("thread_ts") == kTs) out.push_back(c.field("status"));
        return out;
    };
    EXPECT_TRUE(testing::eventually([&] { auto s = statuses(); return !s.empty() && s.back().empty(); }, 30s));
    auto said = statuses();
    ASSERT_FALSE(said.empty());
    EXPECT_FALSE(said.front().empty());
    EXPECT_TRUE(said.back().empty());

    // Proving that no second turn follows for the same message: it would start at once.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(turns_for_the_mention(), 1u);
    auto turns = store->list_turns(*key);
    ASSERT_TRUE(turns);
    EXPECT_EQ(std::ranges::count_if(*turns, [](const auto& t) { return t.second.kind == "input"; }), 1);

    std::vector<fakes::SlackCall> answers;
    for (const auto& c : slack.calls("chat.postMessage"))
        if (c.field("text") == kAnswer) answers.push_back(c);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].field("channel"), kChannel);
    EXPECT_EQ(answers[0].field("thread_ts"), kTs);
    EXPECT_EQ(answers[0].token, "xoxb-proof");
    EXPECT_EQ(tool_results(), std::vector<std::string>{"Posted to " + thread + ", and recorded state all_done."});
}

INSTANTIATE_TEST_SUITE_P(Runtimes, SlackProof,
                         ::testing::Values(Runtime{"claude", false}, Runtime{"codex", true}),
                         [](const ::testing::TestParamInfo<Runtime>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
