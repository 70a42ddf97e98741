// The station's own share of a Slack turn answered by an agent of the real Claude Code or Codex
// tool, in the scenario of the end-to-end proof (tests/e2e/slack_proof.hpp): this build's
// `orvane-station run`, the loopback Slack over Socket Mode and the loopback model.
//
// envelope_to_spawn_ms   the mention's envelopes handed to the Socket Mode connection → the
//                        agent tool's process started (cli_stamp, placed as the tool on the
//                        profile's PATH, notes its exec time)
// envelope_to_input_ms   the same envelopes → the first line the station wrote to the tool that
//                        holds the person's message (the agent's first input of the turn)
// tools_call_to_post_ms  the tool's `tools/call` of chat_post reaching the station's MCP door
//                        (through a relay that notes when the request's bytes came) → Slack
//                        receiving chat.postMessage
// Both are read on the one monotonic clock. Each repetition is a fresh station and data
// directory; the aggregates give the median and the worst of the repetitions. The "slow_slack"
// runs have the loopback Slack answer every Web API call after 300 ms; in the "known_person" ones
// the person who writes is in the station's names book already (a person it has met before), in
// the others the station meets them with this message.
//
// Usage: cmake --build --preset release --target slack_share && build/release/bench/slack_share
// (the tools come from `npm ci` in tests/e2e, as for the end-to-end tests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "slack_proof.hpp"
#include "workspace_fixture.hpp"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace e2e::slack_proof;

// A loopback TCP relay in front of the station's MCP door that notes when a `tools/call`
// request's bytes arrive.
class McpRelay {
public:
    explicit McpRelay(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~McpRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        accepting_.join();
        // Ends every pump, then lets the sockets go.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_) t.join();
        for (int fd : open_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    std::vector<Clock::time_point> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void accept_loop() {
        for (;;) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            int station = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(target_);
            if (::connect(station, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(station);
                continue;
            }
            std::lock_guard lock(mutex_);
            open_.insert(open_.end(), {client, station});
            pumps_.emplace_back([this, client, station] { pump(client, station, true); });
            pumps_.emplace_back([this, client, station] { pump(station, client, false); });
        }
    }
    void pump(int from, int to, bool requests) {
        char chunk[65536];
        for (;;) {
            auto n = ::read(from, chunk, sizeof chunk);
            if (n <= 0) break;
            const auto at = Clock::now();
            if (requests && std::string_view(chunk, static_cast<std::size_t>(n)).find("\"tools/call\"") != std::string_view::npos) {
                std::lock_guard lock(mutex_);
                calls_.push_back(at);
            }
            if (::send(to, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepting_;
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
    std::vector<Clock::time_point> calls_;
};

// The times cli_stamp noted `what` ("exec" or "input") of the tool started with `first` as its
// first argument.
std::vector<Clock::time_point> stamps(const fs::path& file, std::string_view what, std::string_view first) {
    std::vector<Clock::time_point> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        long long ns = 0;
        std::string word, arg;
        std::istringstream(line) >> ns >> word >> arg;
        if (word == what && arg == first) out.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
    }
    return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Share {
    double spawn_ms = -1;
    double input_ms = -1;
    double post_ms = -1;
};

// One mention answered by a fresh station; negative figures when a step did not happen.
Share one_turn(const std::string& runtime, std::chrono::milliseconds slack_delay, bool known_person) {
    fakes::FakeAnthropic anthropic{claude_model};
    fakes::FakeResponses responses;
    responses.answer_with(codex_model);
    fakes::FakeSlack slack;
    slack.delay_answers(slack_delay);
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    const fs::path bin = work.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(ORVANE_CLI_STAMP, bin / runtime);

    const std::uint16_t mcp_port = e2e::free_port();
    McpRelay relay(mcp_port);
    testing::StationDir station;
    station.set_data(work.path() / "data");
    Station setup{.runtime = runtime, .data = station.data(), .agent_home = work.path() / "agents",
                  .mcp_port = mcp_port, .bin = bin, .env = {}, .claude_config = claude.config,
                  .responses_url = responses.base_url()};
    if (runtime == "claude") setup.env.insert(claude.env.begin(), claude.env.end());
    setup.env["ORVANE_STAMP_FILE"] = (work.path() / "stamps").string();
    setup.env["ORVANE_STAMP_PROGRAM"] = runtime == "claude" ? e2e::claude_program() : e2e::codex_program();
    setup.env["ORVANE_STAMP_FROM"] = "127.0.0.1:" + std::to_string(mcp_port) + "/mcp";
    setup.env["ORVANE_STAMP_TO"] = "127.0.0.1:" + std::to_string(relay.port()) + "/mcp";
    setup.env["ORVANE_STAMP_INPUT"] = "wrap up the release";
    write_station(setup);
    testing::join_workspace(station.data());
    if (known_person) {
        // The names book as a station that met U1 of team T1 keeps it.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::ofstream(station.data() / "slack-names.json")
            << R"({"u:T1:U1":{"person":{"name":"Ann Lee","email":""},"at":)" << now << "}}";
    }
    prime(slack);

    Share share;
    auto running = testing::start(launch(station, slack));
    if (station.wait_up(running.pid) && testing::eventually([&] { return slack.socket().open(); }, 30s)) {
        const auto sent = Clock::now();
        mention(slack.socket());
        if (testing::eventually([&] { return answer_of(slack).has_value(); }, 120s)) {
            const auto posted = answer_of(slack)->at;
            // The agent's process: Claude Code in print mode, Codex's app-server.
            const auto first = runtime == "claude" ? "-p" : "app-server";
            for (auto at : stamps(work.path() / "stamps", "exec", first))
                if (at >= sent) {
                    share.spawn_ms = ms(at - sent);
                    break;
                }
            for (auto at : stamps(work.path() / "stamps", "input", first))
                if (at >= sent) {
                    share.input_ms = ms(at - sent);
                    break;
                }
            auto calls = relay.calls();
            auto before = std::find_if(calls.rbegin(), calls.rend(), [&](auto at) { return at <= posted; });
            if (before != calls.rend()) share.post_ms = ms(posted - *before);
        }
    }
    ::kill(running.pid, SIGTERM);
    testing::finish(running);
    return share;
}

void SlackShare(benchmark::State& state, const char* runtime, std::chrono::milliseconds slack_delay, bool known_person) {
    for (auto _ : state) {
        auto share = one_turn(runtime, slack_delay, known_person);
        if (share.spawn_ms < 0 || share.input_ms < 0 || share.post_ms < 0) {
            state.SkipWithError("the mention was not answered");
            break;
        }
        state.counters["envelope_to_spawn_ms"] = share.spawn_ms;
        state.counters["envelope_to_input_ms"] = share.input_ms;
        state.counters["tools_call_to_post_ms"] = share.post_ms;
    }
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// One scenario per repetition, ten of them on each tool.
const bool registered = [] {
    for (auto [delay, known] : {std::pair{0ms, false}, std::pair{300ms, false}, std::pair{300ms, true}}) {
        for (const char* runtime : {"claude", "codex"}) {
            const auto name = std::string("SlackShare/") + runtime + (delay > 0ms ? "/slow_slack" : "") +
                              (known ? "/known_person" : "");
            benchmark::RegisterBenchmark(name.c_str(), SlackShare, runtime, delay, known)
                ->Iterations(1)
                ->Repetitions(10)
                ->ComputeStatistics("max", worst)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
