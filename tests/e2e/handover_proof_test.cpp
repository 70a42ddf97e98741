// A running station handed over to the next binary under load, with both real agent tools: the
// real `orvane-station run` (a copy in a scratch release tree) in a workspace with two Slack
// connects, one bound to a profile of the real Claude Code tool and one to the real Codex tool,
// both against loopback models. Across SIGUSR2 a Claude turn streams slowly, a Codex turn is
// held mid-stream, a job of the Claude session runs, and the MCP SDK client calls `chat_list`
// with the Claude session's token on keep-alive connections. The next image takes all of it up:
// both turns end with their chat_post reaching Slack, the job's end is reported, both connects
// connect again and every call the MCP clients sent is answered once, none of them sent again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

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
using e2e::slack_proof::kAnswer;
using e2e::slack_proof::kBotToken;
using e2e::slack_proof::kChannel;

constexpr std::chrono::milliseconds kLong{240'000};
// The Claude connect's thread and the Codex connect's.
constexpr const char* kClaudeTs = "1700000000.000100";
constexpr const char* kCodexTs = "1700000000.000500";
constexpr const char* kClaudeApp = "xapp-1-A1-claude";
constexpr const char* kCodexApp = "xapp-1-A2-codex";

std::string thread(const char* ts) { return std::string(kChannel) + "/" + ts; }

class HandOverProof : public ::testing::Test {
protected:
    // A held answer goes before the fakes do, also when the test ended early.
    ~HandOverProof() override { claude_released = true; }

    void SetUp() override {
        fs::create_directories(exe.parent_path());
        fs::copy_file(ORVANE_STATION_BIN, exe);
        build("1");
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        station.set_data(work.path() / "data");
        write_config();
        testing::join_workspace(station.data());
        store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));

        slack.person("UBOT", {{"id", "UBOT"}, {"name", "orvane"}, {"real_name", "Orvane"}});
        slack.person("U1", {{"id", "U1"}, {"name", "ann"}, {"real_name", "Ann Lee"}});
        slack.channel(kChannel, {{"id", kChannel}, {"name", "release"}});
        for (int i = 0; i < 8; ++i) {
            slack.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"},
                                                             {"user_id", "UBOT"}, {"bot_id", "BBOT"}}));
            slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "1700000001.00000" + std::to_string(i)},
                                                                    {"channel", kChannel}}));
        }
        // The first connect to open Socket Mode gets a socket of its own; every later opening
        // (the other connect, and both again after the hand-over) gets the fake's own socket.
        slack.queue("apps.connections.open", fakes::SlackAnswer::ok({{"url", first.url()}}));
        codex_script();
    }

    void TearDown() override {
        if (!fs::exists(stop_load)) std::ofstream(stop_load) << "";
        if (load.pid > 0) testing::finish(load, 60s);
        if (running.pid > 0) {
            ::kill(running.pid, SIGTERM);
            testing::finish(running, 120s);
        }
    }

    void build(const std::string& n) { std::ofstream(release / "BUILD") << n << "\n"; }

    // Profiles "cl" (Claude Code) and "cx" (Codex), connects "c1" and "c2" bound to them.
    void write_config() {
        auto profiles = e2e::slack_proof::claude_and_codex(station.data(), bin, claude.config, claude.env,
                                                           responses.base_url());
        auto connect = [](const char* id, const char* app, const char* runtime, const char* profile) {
            return bj::object{{"id", id},
                              {"slack", {{"appToken", app}, {"botToken", kBotToken}}},
                              {"bind", {{"runtime", runtime}, {"profile", profile}}}};
        };
        bj::object config{{"http", {{"port", mcp_port}}},
                          {"agentHome", (work.path() / "agents").string()},
                          {"profiles", std::move(profiles)},
                          {"connects", bj::array{connect("c1", kClaudeApp, "claude", "cl"),
                                                 connect("c2", kCodexApp, "codex", "cx")}},
                          {"maxNudges", 0}};
        fs::create_directories(station.data());
        std::ofstream(station.data() / "config.json") << bj::serialize(config);
    }

    // Claude: the mention starts a job, then posts the answer in a slow stream, held until the
    // station was handed over (a slow machine may take longer to get there than any pace); the
    // post's result ends the turn; anything else (the job's end report) is acknowledged.
    fakes::Reply claude_model(const fakes::Call& call) {
        {
            if (call.tool_result) {
                if (call.tool_result->starts_with("Posted to ")) return fakes::Reply::text("Posted the answer.");
                testing::eventually([&] { return claude_released.load(); }, kLong);
                return fakes::Reply::tool_call(
                           "mcp__tovik__chat_post",
                           bj::serialize(e2e::slack_proof::post_arguments(thread(kClaudeTs))))
                    .paced(1s);
            }
            if (e2e::slack_proof::thread_of(call.last_text) == thread(kClaudeTs) && !job_asked.exchange(true))
                return fakes::Reply::tool_call(
                    "mcp__tovik__job_start",
                    bj::serialize(bj::object{{"command", "until [ -e '" + gate.string() +
                                                             "' ]; do sleep 0.1; done; sleep 3; exit 4"},
                                             {"name", "wait"}}));
            return fakes::Reply::text("Noted.");
        }
    }

    // Codex: the mention's answer is a chat_post call held before it is streamed; its result
    // ends the turn.
    void codex_script() {
        responses.answer_with([](const bj::value& body) {
            auto texts = fakes::user_texts(body);
            if (fakes::tool_output(body)) return fakes::ModelReply::text({"Posted ", "the answer."});
            if (!texts.empty() && e2e::slack_proof::thread_of(texts.back()) == thread(kCodexTs)) {
                auto held = fakes::ModelReply::call("chat_post", "mcp__tovik",
                                                    e2e::slack_proof::post_arguments(thread(kCodexTs)));
                held.hold = true;
                held.tail.assign(held.events.begin() + 1, held.events.end());
                held.events.resize(1);
                return held;
            }
            return fakes::ModelReply::text({"Noted."});
        });
    }

    static void mention(fakes::FakeSlackSocket& socket, const char* ts, const std::string& id) {
        const std::string ask = e2e::slack_proof::kAsk;
        socket.envelope("\"" + id + "-mention\"", bj::object{{"type", "app_mention"}, {"channel", kChannel},
                                                             {"user", "U1"}, {"text", ask}, {"ts", ts},
                                                             {"event_ts", ts}, {"team", "T1"}});
        socket.envelope("\"" + id + "-message\"",
                        bj::object{{"type", "message"}, {"channel", kChannel}, {"channel_type", "channel"},
                                   {"user", "U1"}, {"text", ask}, {"ts", ts}, {"event_ts", ts}, {"team", "T1"}});
    }

    std::optional<store::SessionRow> session_of(const char* ts) {
        auto t = store->thread_at("slack:T1", kChannel, ts);
        if (!t || !*t) return std::nullopt;
        auto members = store->thread_sessions((*t)->id);
        if (!members || members->empty()) return std::nullopt;
        auto row = store->get_session(members->front().session);
        if (!row || !*row) return std::nullopt;
        return **row;
    }
    bool turn_completed(const std::string& key) {
        auto turns = store->list_turns(key);
        return turns && std::ranges::any_of(*turns, [](const auto& t) {
                   return t.second.kind == "input" && t.second.outcome == "completed";
               });
    }
    bool answered_in(const char* ts) {
        for (const auto& c : slack.calls("chat.postMessage"))
            if (c.field("text") == kAnswer && c.field("thread_ts") == ts) return true;
        return false;
    }
    std::optional<std::string> announced_version() const {
        boost::system::error_code ec;
        auto v = bj::parse(testing::slurp((station.run_dir() / "station.json").string()), ec);
        if (ec || !v.is_object()) return std::nullopt;
        const auto* version = v.as_object().if_contains("version");
        if (!version || !version->is_string()) return std::nullopt;
        return std::string(version->as_string());
    }
    bool claude_heard(std::string_view what) {
        auto calls = anthropic.calls();
        return std::ranges::any_of(calls, [&](const auto& c) { return c.last_text.find(what) != std::string::npos; });
    }

    testing::TempDir work{e2e::work_base()};
    fs::path release = work.path() / "release";
    fs::path exe = release / "Contents" / "bin" / "x" / "orvane-station";
    fs::path bin = work.path() / "bin";
    fs::path gate = work.path() / "gate";
    fs::path stop_load = work.path() / "stop-load";
    fs::path log = work.path() / "station.log";
    std::uint16_t mcp_port = e2e::free_port();
    std::atomic<bool> job_asked{false};
    std::atomic<bool> claude_released{false};
    fakes::FakeAnthropic anthropic{[this](const fakes::Call& call) { return claude_model(call); }};
    fakes::FakeResponses responses;
    fakes::FakeSlack slack;
    fakes::FakeSlackSocket first;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::StationDir station{exe.string()};
    std::shared_ptr<store::Store> store;
    testing::Running running;
    testing::Running load;
};

TEST_F(HandOverProof, TurnsJobsConnectsAndRequestsGoOnInTheNextBinary) {
    auto launch = e2e::slack_proof::launch(station, slack);
    // The decoders report a line they could not read at debug level.
    launch.env["SPDLOG_LEVEL"] = "debug";
    launch.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    running = testing::start(launch);
    ::close(launch.output_fd);
    ASSERT_TRUE(station.wait_up(running.pid, kLong)) << testing::slurp(log.string());
    ASSERT_TRUE(testing::eventually([&] { return first.open() && slack.socket().open(); }, kLong))
        << "the connects never opened";
    const auto opens = slack.calls("apps.connections.open");
    ASSERT_EQ(opens.size(), 2u);
    // The socket each connect holds.
    const bool claude_first = opens[0].token == kClaudeApp;
    fakes::FakeSlackSocket& claude_socket = claude_first ? first : slack.socket();
    fakes::FakeSlackSocket& codex_socket = claude_first ? slack.socket() : first;
    const std::size_t opened_before = slack.socket().opened();

    mention(claude_socket, kClaudeTs, "claude");
    mention(codex_socket, kCodexTs, "codex");
    std::optional<store::SessionRow> claude_row, codex_row;
    ASSERT_TRUE(testing::eventually([&] { return (claude_row = session_of(kClaudeTs)).has_value(); }, kLong));
    ASSERT_TRUE(testing::eventually([&] { return (codex_row = session_of(kCodexTs)).has_value(); }, kLong));

    // The load, with the Claude session's token, from now until both turns ended.
    testing::Launch caller;
    caller.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_load.mjs").string()};
    caller.env = {{"MCP_URL", "http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp"},
                  {"MCP_TOKEN", claude_row->token},
                  {"TOOL", "chat_list"},
                  {"ARGS", "{}"},
                  {"CLIENTS", "4"},
                  {"STOP_FILE", stop_load.string()}};
    load = testing::start(caller);

    // Before the signal: Claude's post streams, Codex's is held, the job runs.
    ASSERT_TRUE(testing::eventually([&] {
        auto calls = anthropic.calls();
        return std::ranges::any_of(calls, [](const auto& c) {
            return c.tool_result && !c.tool_result->starts_with("Posted to ");
        });
    }, kLong)) << "Claude never started its job";
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& body : responses.requests()) {
            auto texts = fakes::user_texts(body);
            if (!texts.empty() && e2e::slack_proof::thread_of(texts.back()) == thread(kCodexTs)) return true;
        }
        return false;
    }, kLong)) << "Codex never asked its model";
    ASSERT_TRUE(testing::eventually([&] {
        auto jobs = store->list_jobs(std::nullopt);
        return jobs && jobs->size() == 1 && (*jobs)[0].state == "running";
    }, kLong));
    const auto ports = testing::slurp((station.run_dir() / "ports.json").string());
    EXPECT_EQ(announced_version(), "0.1.1");

    const fs::path fresh = exe.parent_path() / "orvane-station.new";
    fs::copy_file(ORVANE_STATION_BIN, fresh);
    fs::rename(fresh, exe);
    build("2");
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(running.pid, SIGUSR2);
    ASSERT_TRUE(testing::eventually([&] { return announced_version() == "0.1.2"; }, kLong))
        << testing::slurp((station.run_dir() / "handoff-failed").string()) << testing::slurp(log.string());
    EXPECT_EQ(station.announced_pid(), running.pid);
    // The held stream and the job go on only now, in the next image.
    responses.release();
    claude_released = true;
    std::ofstream(gate) << "";

    EXPECT_TRUE(testing::eventually([&] { return answered_in(kClaudeTs); }, kLong)) << "Claude's post never came";
    EXPECT_TRUE(testing::eventually([&] { return answered_in(kCodexTs); }, kLong)) << "Codex's post never came" << testing::slurp(log.string());
    // Neither post was made before the signal: both turns were in flight across the exec.
    for (const auto& c : slack.calls("chat.postMessage")) {
        if (c.field("text") == kAnswer) {
            EXPECT_GT(c.at, signalled) << c.field("thread_ts");
        }
    }
    EXPECT_TRUE(testing::eventually([&] { return turn_completed(claude_row->key); }, kLong));
    EXPECT_TRUE(testing::eventually([&] { return turn_completed(codex_row->key); }, kLong));
    EXPECT_TRUE(testing::eventually([&] { return claude_heard(") ended with exit code 4."); }, kLong))
        << "the job's end was never reported";
    auto jobs = e2e::ok(store->list_jobs(std::nullopt));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, "exited");
    EXPECT_EQ(jobs[0].exit_code, 4);
    // Both connects opened Socket Mode again.
    EXPECT_TRUE(testing::eventually([&] { return slack.socket().opened() >= opened_before + 2; }, kLong));
    auto reopened = slack.calls("apps.connections.open");
    ASSERT_GE(reopened.size(), 4u);
    EXPECT_EQ(std::ranges::count(reopened, std::string(kClaudeApp), &fakes::SlackCall::token), 2);
    EXPECT_EQ(std::ranges::count(reopened, std::string(kCodexApp), &fakes::SlackCall::token), 2);

    std::ofstream(stop_load) << "";
    auto called = testing::finish(load, 120s);
    load.pid = -1;
    ASSERT_EQ(called.status, 0) << called.err << called.out;
    auto seen = bj::parse(called.out).as_object();
    std::printf("load: %s\n", bj::serialize(seen).c_str());
    EXPECT_GT(seen.at("answered").as_int64(), 0);
    EXPECT_EQ(seen.at("failed").as_int64(), 0) << bj::serialize(seen);
    // A call already sent on a kept-alive connection when the door paused was answered there:
    // none had to be sent again, as an agent's client may not send a POST again.
    EXPECT_EQ(seen.at("retried").as_int64(), 0) << bj::serialize(seen);
    RecordProperty("mcp_calls", std::to_string(seen.at("calls").as_int64()));
    RecordProperty("mcp_retried", std::to_string(seen.at("retried").as_int64()));

    EXPECT_EQ(testing::slurp((station.run_dir() / "ports.json").string()), ports);
    EXPECT_FALSE(fs::exists(station.run_dir() / "handoff.json"));
    EXPECT_FALSE(fs::exists(station.run_dir() / "handoff-failed"));

    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running, 120s);
    running.pid = -1;
    EXPECT_EQ(out.status, 0);
    const auto text = testing::slurp(log.string());
    auto handed = text.find("handed over sessions=2");
    ASSERT_NE(handed, std::string::npos) << text;
    auto taking = text.find("taking over from the previous binary sessions=2", handed);
    EXPECT_NE(taking, std::string::npos) << text;
    EXPECT_EQ(text.find("non-json line"), std::string::npos);
    EXPECT_EQ(text.find("could not be taken up"), std::string::npos);
}

}  // namespace
}  // namespace orvane
