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
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace e2e::slack_proof;

constexpr const char* kResumeKey = "tovik:resume-1";

struct Runtime {
    const char* name;
    bool resume_first;  // a session row of this tool left running is taken up before the message
};

void PrintTo(const Runtime& r, std::ostream* os) { *os << r.name; }

class SlackProof : public ::testing::TestWithParam<Runtime> {
protected:
    void SetUp() override {
        const std::string runtime = GetParam().name;
        fs::create_directories(bin);
        fs::create_symlink(runtime == "claude" ? e2e::claude_program() : e2e::codex_program(), bin / runtime);
        // The Codex tool refuses a home under /tmp: the data directory, and the homes in it,
        // are in the build tree.
        station.set_data(work.path() / "data");
        Station setup{.runtime = runtime, .data = station.data(), .agent_home = work.path() / "agents",
                      .mcp_port = e2e::free_port(), .bin = bin, .env = {}, .claude_config = claude.config,
                      .responses_url = responses.base_url()};
        if (runtime == "claude") setup.env.insert(claude.env.begin(), claude.env.end());
        write_station(setup);
        testing::join_workspace(station.data());

        auto opened = store::Store::open((station.data() / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        prime(slack);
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
        running = testing::start(launch(station, slack));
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

    fakes::FakeAnthropic anthropic{claude_model};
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
    responses.answer_with(codex_model);
    if (GetParam().resume_first) {
        ASSERT_NO_FATAL_FAILURE(leave_a_turn_running());
    }
    start();
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s))
        << "the connect never opened its socket";
    if (GetParam().resume_first) {
        ASSERT_TRUE(testing::eventually([&] { return turn_completed(kResumeKey, "resume"); }, 120s))
            << "no resume turn completed";
    }

    mention(slack.socket());
    const std::string thread = std::string(kChannel) + "/" + kTs;
    ASSERT_TRUE(testing::eventually([&] { return answer_of(slack).has_value(); }, 180s)) << "no answer reached Slack";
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

    // The agent's answer went out once; the station's only other post is the session's link.
    std::vector<fakes::SlackCall> answers;
    for (const auto& c : slack.calls("chat.postMessage")) {
        if (c.field("text") == kAnswer)
            answers.push_back(c);
        else
            EXPECT_NE(c.field("text").find("在 orvane 里查看这个会话"), std::string::npos) << c.field("text");
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].field("channel"), kChannel);
    EXPECT_EQ(answers[0].field("thread_ts"), kTs);
    EXPECT_EQ(answers[0].token, kBotToken);
    EXPECT_EQ(tool_results(), std::vector<std::string>{"Posted to " + thread + ", and recorded state all_done."});
}

INSTANTIATE_TEST_SUITE_P(Runtimes, SlackProof,
                         ::testing::Values(Runtime{"claude", false}, Runtime{"codex", true}),
                         [](const ::testing::TestParamInfo<Runtime>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
