// A hand-over on SIGUSR2 under load: this build's `orvane-station run` in a workspace, with 0
// sessions, 10 on the real agent tools (5 Claude Code, 5 Codex, against the loopback models) and
// 100 Codex threads on the scripted app-server, while wrk calls `chat_list` with one session's
// token on 16 keep-alive connections (bench/mcp_call.lua).
//
// usr2_to_exec_ms    SIGUSR2 sent → the process runs the next image (a fresh copy renamed over
//                    the binary, so /proc/<pid>/exe, polled every millisecond, changes inode)
// exec_to_mcp_ms     → the first 200 of the application door's /health
// exec_to_admin_ms   → the first 200 of the loopback port's /healthz
// exec_to_read_ms    → the next image's log line "taking over from the previous binary" (its
//                    wall-clock stamp against the exec's): the program's start before the run
//                    reads the hand-over file
// mcp p99/max        wrk's latency over its whole window, which holds the hand-over
// errors             wrk's failed requests by kind: a read error is a keep-alive connection the
//                    pause closed between two requests; status errors would be answers lost
// rss                the station's resident memory before SIGUSR2 and after the load ended
//
// Usage: cmake --build --preset release --target handover_load && build/release/bench/handover_load
// [seconds of load, default 8] (the tools come from `npm ci` in tests/e2e).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "bench_support.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane::bench {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoadToken = "load-token";

struct Size {
    const char* name;
    int claude = 0;
    int codex = 0;
    bool real = false;  // the real tools, else the scripted Codex app-server
};

struct Figures {
    double usr2_to_exec_ms = -1, exec_to_mcp_ms = -1, exec_to_admin_ms = -1, exec_to_read_ms = -1;
    long rss_before_kb = 0, rss_after_kb = 0;
    std::string wrk;  // wrk's RESULT line
    std::string handed;  // the new image's "taking over" line
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The first 200 answer of the path, asked again until it comes.
Clock::time_point first_ok(std::uint16_t port, const std::string& path) {
    for (;;) {
        if (testing::http_get(port, path).starts_with("HTTP/1.1 200 ")) return Clock::now();
        std::this_thread::sleep_for(1ms);
    }
}

std::size_t resumed(store::Store& store, int sessions) {
    std::size_t n = 0;
    for (int i = 0; i < sessions; ++i) {
        auto turns = store.list_turns("tovik:s" + std::to_string(i));
        if (!turns) continue;
        for (const auto& [id, t] : *turns) n += t.kind == "resume" && t.outcome == "completed";
    }
    return n;
}

std::string line_of(const std::string& text, std::string_view what) {
    auto at = text.rfind(what);
    if (at == std::string::npos) return {};
    auto end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

Figures one(const Size& size, int seconds) {
    fakes::FakeAnthropic anthropic{[](const fakes::Call&) { return fakes::Reply::text("Picked up where I was."); }};
    fakes::FakeResponses responses;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    const fs::path bin = work.path() / "bin", release = work.path() / "release" / "bin";
    fs::create_directories(bin);
    fs::create_directories(release);
    const fs::path exe = release / "orvane-station";
    fs::copy_file(ORVANE_STATION_BIN, exe);
    if (size.real) {
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
    } else {
        fs::create_symlink(ORVANE_FAKE_CODEX, bin / "codex");
    }

    testing::StationDir station(exe.string());
    station.set_data(work.path() / "data");
    fs::create_directories(station.data());
    auto profiles = e2e::slack_proof::claude_and_codex(station.data(), bin, claude.config, claude.env,
                                                       responses.base_url());
    const std::uint16_t mcp_port = e2e::free_port();
    bj::object config{{"http", {{"port", mcp_port}}},
                      {"agentHome", (work.path() / "agents").string()},
                      {"profiles", std::move(profiles)},
                      {"maxWarmClaude", size.claude + 1},
                      {"maxNudges", 0}};
    std::ofstream(station.data() / "config.json") << bj::serialize(config);
    testing::join_workspace(station.data());

    // Sessions whose turns a restart cut off: the station resumes each, and its runtime stays
    // warm afterwards. The load's session holds no state and is not handed over.
    auto store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
    const int sessions = size.claude + size.codex;
    for (int i = 0; i < sessions; ++i) {
        const fs::path ws = work.path() / "ws" / std::to_string(i);
        fs::create_directories(ws);
        const bool is_claude = i < size.claude;
        const store::SessionRow row{.key = "tovik:s" + std::to_string(i), .connect = "tovik",
                                    .runtime = is_claude ? "claude" : "codex", .profile = is_claude ? "cl" : "cx",
                                    .workspace = ws.string(), .token = "t" + std::to_string(i)};
        e2e::ok(store->insert_session(row));
        e2e::ok(store->start_turn_for("turn-cut-" + std::to_string(i), row.key, "input", store::TurnFor{}));
        e2e::ok(store->update_session("UPDATE sessions SET running = 1 WHERE key = ?1", {sqlite::Value(row.key)},
                                      row.key));
    }
    e2e::ok(store->insert_session(store::SessionRow{.key = "tovik:load", .connect = "tovik", .runtime = "codex",
                                                     .profile = "cx", .workspace = work.path().string(),
                                                     .token = kLoadToken}));

    Figures f;
    const fs::path log = work.path() / "station.log";
    auto launch = station.launch({"--port", "0"});
    launch.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto running = testing::start(launch);
    ::close(launch.output_fd);
    auto stop = [&] {
        ::kill(running.pid, SIGTERM);
        testing::finish(running, 120s);
    };
    if (!station.wait_up(running.pid, 120s) ||
        !testing::eventually([&] { return resumed(*store, sessions) == static_cast<std::size_t>(sessions); }, 300s)) {
        std::fprintf(stderr, "%s: the station did not resume its sessions\n", size.name);
        stop();
        return f;
    }
    const std::uint16_t admin_port = *station.port();

    // The load, from now until its window ends.
    testing::Launch wrk;
    wrk.args = {"wrk", "-t4", "-c16", "-d" + std::to_string(seconds) + "s", "-s",
                std::string(ORVANE_SOURCE_DIR) + "/bench/mcp_call.lua",
                "http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp"};
    wrk.args[0] = e2e::on_path("wrk");
    wrk.env = {{"MCP_TOKEN", kLoadToken}, {"MCP_TOOL", "chat_list"}, {"MCP_ARGS", "{}"}};
    auto load = testing::start(wrk);
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / 4));

    f.rss_before_kb = rss_kb(running.pid);
    const fs::path fresh = release / "orvane-station.new";
    fs::copy_file(ORVANE_STATION_BIN, fresh);
    fs::rename(fresh, exe);
    const ino_t before = exe_inode(running.pid);
    const auto sent = Clock::now();
    ::kill(running.pid, SIGUSR2);
    Clock::time_point exec;
    std::chrono::system_clock::time_point exec_wall;
    for (;;) {
        const auto now = Clock::now();
        if (exe_inode(running.pid) != before) {
            exec = now;
            exec_wall = std::chrono::system_clock::now();
            break;
        }
        if (now - sent > 120s) break;
        std::this_thread::sleep_for(1ms);
    }
    if (exec != Clock::time_point{}) {
        Clock::time_point mcp, admin;
        std::thread a([&] { admin = first_ok(admin_port, "/healthz"); });
        mcp = first_ok(mcp_port, "/health");
        a.join();
        f.usr2_to_exec_ms = ms(exec - sent);
        f.exec_to_mcp_ms = ms(mcp - exec);
        f.exec_to_admin_ms = ms(admin - exec);
    }
    auto out = testing::finish(load, std::chrono::seconds(seconds + 60));
    f.wrk = line_of(out.out, "RESULT");
    f.rss_after_kb = rss_kb(running.pid);
    stop();
    const auto text = testing::slurp(log.string());
    // The whole line, with its time stamp.
    const auto taking = text.rfind("taking over from the previous binary");
    if (taking != std::string::npos) {
        const auto newline = text.rfind('\n', taking);
        const auto begin = newline == std::string::npos ? 0 : newline + 1;
        f.handed = text.substr(begin, text.find('\n', taking) - begin);
        if (auto at = stamp_of(f.handed); at && exec_wall != std::chrono::system_clock::time_point{})
            f.exec_to_read_ms = std::chrono::duration<double, std::milli>(*at - exec_wall).count();
    }
    return f;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
    using namespace orvane::bench;
    const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 8;
    const Size sizes[] = {{"0 sessions", 0, 0, false},
                          {"10 sessions (real Claude Code 5, Codex 5)", 5, 5, true},
                          {"100 sessions (scripted Codex app-server)", 0, 100, false}};
    for (const auto& size : sizes) {
        auto f = one(size, seconds);
        std::printf("%s\n  usr2_to_exec_ms %.1f  exec_to_mcp_ms %.1f  exec_to_admin_ms %.1f  exec_to_read_ms %.1f\n"
                    "  rss_kb before %ld after %ld\n  wrk %s\n  %s\n",
                    size.name, f.usr2_to_exec_ms, f.exec_to_mcp_ms, f.exec_to_admin_ms, f.exec_to_read_ms,
                    f.rss_before_kb,
                    f.rss_after_kb, f.wrk.c_str(), f.handed.c_str());
        std::fflush(stdout);
    }
    return 0;
}
