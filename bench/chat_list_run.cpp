// tools/call chat_list through `orvane-station run` in a workspace, as an agent calls it: wrk sends
// the MCP SDK client's exact requests (bench/mcp_call.lua) with one session's token on 16 and 64
// keep-alive connections, the station pinned to two cores and wrk on two others. For each station
// binary given (this build's by default), alternately, round after round:
//
//   rps, p50_us, p99_us   wrk's requests per second and latency
//   cpu_us                the station's processor time (user + system) per call
//
// over a quiet store of two sizes: the load's session alone, and 1,000 sessions with 100 Slack
// threads of one message each (the answer lists the newest 20). Then the MCP SDK's own stateless
// server (bench/mcp_sdk_server.mjs) answering its trivial tool at the same connection counts, and
// the station's requests per second over the anchor's. Medians of the rounds at the end.
//
// Usage: cmake --build --preset release --target chat_list_run orvane-station &&
//   build/release/bench/chat_list_run [seconds per run, default 5] [rounds, default 3] [station ...]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane::bench {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "load-token";
constexpr const char* kStationCores = "0,1";
constexpr const char* kLoadCores = "2,3";

struct Figures {
    double rps = 0, p50 = 0, p99 = 0, cpu_us = 0;
    long failed = 0;
};

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    return utime + stime;
}

std::map<std::string, long> result_fields(const std::string& out) {
    std::map<std::string, long> v;
    auto at = out.rfind("RESULT");
    if (at == std::string::npos) return v;
    std::istringstream line(out.substr(at + 6, out.find('\n', at) - at - 6));
    std::string kv;
    while (line >> kv)
        if (auto eq = kv.find('='); eq != std::string::npos) v[kv.substr(0, eq)] = std::stol(kv.substr(eq + 1));
    return v;
}

// One wrk run against the port; the server's processor time from its pid.
Figures measure(pid_t server, std::uint16_t port, int conns, int seconds, bool station) {
    testing::Launch wrk;
    wrk.args = {"taskset", "-c", kLoadCores, e2e::on_path("wrk"), "-t2", "-c" + std::to_string(conns),
                "-d" + std::to_string(seconds) + "s", "-s", std::string(ORVANE_SOURCE_DIR) + "/bench/mcp_call.lua",
                "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
    wrk.args[0] = e2e::on_path("taskset");
    if (station) wrk.env = {{"MCP_TOKEN", kToken}, {"MCP_TOOL", "chat_list"}, {"MCP_ARGS", "{}"}};
    const long before = cpu_ticks(server);
    auto run = testing::start(wrk);
    auto out = testing::finish(run, std::chrono::seconds(seconds + 60));
    const long after = cpu_ticks(server);
    auto v = result_fields(out.out);
    Figures f;
    if (!v.contains("requests") || v["requests"] == 0) return f;
    f.rps = static_cast<double>(v["requests"]) / (static_cast<double>(v["duration_us"]) / 1e6);
    f.p50 = static_cast<double>(v["p50_us"]);
    f.p99 = static_cast<double>(v["p99_us"]);
    f.cpu_us = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 1e6 /
               static_cast<double>(v["requests"]);
    f.failed = v["failed"];
    return f;
}

// The store of the size: the load's session, and `sessions` more with `threads` Slack threads.
// Every session was active just now: an idle one would be archived by the station as it starts,
// and the measurement would run beside that archiving, whose writes change the page every call.
void seed(const fs::path& data, const fs::path& work, int sessions, int threads) {
    auto store = e2e::ok(store::Store::open((data / "tovik.db").string()));
    const auto now = store::now_ms();
    e2e::ok(store->insert_session(store::SessionRow{.key = "tovik:load", .connect = "tovik", .runtime = "codex",
                                                     .profile = "cx", .workspace = work.string(), .token = kToken,
                                                     .created_at = now, .last_active_at = now}));
    for (int i = 0; i < sessions; ++i)
        e2e::ok(store->insert_session(store::SessionRow{.key = "c1:s" + std::to_string(i), .connect = "c1",
                                                         .title = "session " + std::to_string(i), .runtime = "claude",
                                                         .profile = "cl", .workspace = work.string(),
                                                         .token = "t" + std::to_string(i), .created_at = now,
                                                         .last_active_at = now}));
    for (int t = 0; t < threads; ++t) {
        const auto ts = "1700000000." + std::to_string(100000 + t);
        const auto id = e2e::ok(store->open_thread("slack:T1", "C1", ts, std::nullopt, std::nullopt)).id;
        e2e::ok(store->join_thread(id, "c1:s" + std::to_string(t % std::max(sessions, 1)), "c1"));
        e2e::ok(store->insert_message(store::NewMessage(id, ts, store::AuthorKind::Person, "U1", "a question " + ts)));
    }
}

struct Size {
    const char* name;
    int sessions = 0;
    int threads = 0;
};

// The station binary's figures at each connection count, over a store of the size.
std::vector<Figures> station_run(const std::string& binary, const Size& size, const std::vector<int>& conns,
                                 int seconds) {
    testing::TempDir work{e2e::work_base()};
    testing::StationDir station(binary);
    station.set_data(work.path() / "data");
    fs::create_directories(station.data());
    const std::uint16_t mcp_port = e2e::free_port();
    std::ofstream(station.data() / "config.json") << bj::serialize(bj::object{{"http", {{"port", mcp_port}}}});
    testing::join_workspace(station.data());
    seed(station.data(), work.path(), size.sessions, size.threads);

    auto launch = station.launch({"--port", "0"});
    launch.args.insert(launch.args.begin(), {e2e::on_path("taskset"), "-c", kStationCores});
    const fs::path log = work.path() / "station.log";
    launch.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto running = testing::start(launch);
    ::close(launch.output_fd);
    std::vector<Figures> out;
    if (station.wait_up(running.pid, 60s)) {
        // A short warm-up: the first calls open the loop's reading connection.
        measure(running.pid, mcp_port, 4, 1, true);
        for (int c : conns) out.push_back(measure(running.pid, mcp_port, c, seconds, true));
    } else {
        std::fprintf(stderr, "%s did not come up\n", binary.c_str());
    }
    ::kill(running.pid, SIGTERM);
    testing::finish(running, 60s);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
    using namespace orvane::bench;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<std::string> binaries;
    for (int i = 3; i < argc; ++i) binaries.emplace_back(argv[i]);
    if (binaries.empty()) binaries.emplace_back(ORVANE_STATION_BIN);
    const std::vector<int> conns{16, 64};
    const Size sizes[] = {{"quiet, the load's session alone", 0, 0}, {"quiet, 1,000 sessions, 100 threads", 1000, 100}};

    // The anchor: the SDK's server, answering its trivial tool.
    const std::string modules = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/node_modules";
    orvane::testing::Launch anchor;
    anchor.args = {orvane::e2e::on_path("taskset"), "-c", kStationCores, orvane::e2e::on_path("node"),
                   std::string(ORVANE_SOURCE_DIR) + "/bench/mcp_sdk_server.mjs"};
    anchor.env = {{"SDK_MODULES", modules}};
    auto anchored = orvane::testing::start(anchor);
    std::uint16_t anchor_port = 0;
    {
        std::string seen;
        char buf[256];
        for (int i = 0; i < 200 && !anchor_port; ++i) {
            const auto n = ::read(anchored.out_fd, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
            if (auto at = seen.find("port "); at != std::string::npos && seen.find('\n', at) != std::string::npos)
                anchor_port = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 5)));
        }
    }

    // [size][binary][conns] -> figures of each round; [conns] -> the anchor's.
    std::map<std::tuple<int, std::size_t, int>, std::vector<Figures>> got;
    std::map<int, std::vector<Figures>> anchor_got;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < binaries.size(); ++k) {
            // Alternate which binary goes first.
            const std::size_t b = (k + static_cast<std::size_t>(r)) % binaries.size();
            for (int s = 0; s < 2; ++s) {
                auto figures = station_run(binaries[b], sizes[s], conns, seconds);
                for (std::size_t i = 0; i < figures.size(); ++i) got[{s, b, conns[i]}].push_back(figures[i]);
            }
        }
        if (anchor_port)
            for (int c : conns) anchor_got[c].push_back(measure(anchored.pid, anchor_port, c, seconds, false));
    }
    ::kill(anchored.pid, SIGTERM);
    orvane::testing::finish(anchored, 30s);

    auto med = [](const std::vector<Figures>& v, double Figures::*field) {
        std::vector<double> xs;
        for (const auto& f : v) xs.push_back(f.*field);
        return median(xs);
    };
    for (int c : conns)
        std::printf("anchor (SDK server, echo)   conns %2d  rps %8.0f  p50 %6.0f us  p99 %6.0f us  cpu %6.1f us/call\n",
                    c, med(anchor_got[c], &Figures::rps), med(anchor_got[c], &Figures::p50),
                    med(anchor_got[c], &Figures::p99), med(anchor_got[c], &Figures::cpu_us));
    for (int s = 0; s < 2; ++s)
        for (std::size_t b = 0; b < binaries.size(); ++b)
            for (int c : conns) {
                const auto& v = got[{s, b, c}];
                long failed = 0;
                for (const auto& f : v) failed += f.failed;
                const double anchor_rps = med(anchor_got[c], &Figures::rps);
                std::printf("%-36s %s  conns %2d  rps %8.0f  p50 %6.0f us  p99 %6.0f us  cpu %6.1f us/call  "
                            "x anchor %5.1f  failed %ld\n",
                            sizes[s].name, binaries[b].c_str(), c, med(v, &Figures::rps), med(v, &Figures::p50),
                            med(v, &Figures::p99), med(v, &Figures::cpu_us),
                            anchor_rps > 0 ? med(v, &Figures::rps) / anchor_rps : 0.0, failed);
            }
    return 0;
}
