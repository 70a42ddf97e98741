// The updates service, set up as its tests set it up (app/tests/updates/updates_fixture.hpp): the loopback
// cloud's release feed and npm registry, and for the checks the real agent tools of tests/e2e (from
// `npm ci` there) first on the PATH.
// - BM_GetJson: `get` and the list's JSON text, as the routes answer it, with an empty
//   configuration and a large one; goal under 10 us.
// - BM_FullCheck: one `check` with both real tools; goal under 1 s wall and no loop stall over
//   1 ms (counters stall_us, stall_own_us: less the time the loop waited for a processor).
// - BM_IdleLoopBaseline: the stall counters of a loop that only waits as long, for comparison.
// - BM_PoolSpawnsBaseline: the stall counters of a loop that only waits while the pool runs the
//   check's two `--version` commands: what starting those processes alone makes of them here.
// - BM_ReadStation, BM_ReadClaude, BM_ReadCodex: each of the check's three reads alone, its share.
// - BM_ThousandChecks: 1,000 `check` calls while one runs; goal one check, the others returning in
//   under 1 us each (counters call_mean_ns, call_p999_ns, call_max_ns, call_over_1us), beside the
//   same counters of 1,000 awaits of a coroutine that returns at once (empty_*).
// - BM_FollowerRound: one round of the self-update's follower on a 1 GB `update.log` in its
//   download step, in processor time of every thread; goal under 200 us each second.
// - BM_DownloadPercent1GB: `download_percent` of a 1 GB log; goal under 100 us.
// - BM_RunHowBurst: `run_how` taking 1 MB of output lines at once, half on each stream; goal
//   under 50 ms.
// - BM_FetchCodex200MB: `fetch_codex` of a 200 MB archive from a loopback file server (python3's
//   http.server: the archive lives outside this process, so its resident memory is the fetch's own);
//   goal over 200 MB/s and resident memory within 2 MiB of idle (counter rss_growth_kib).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "big_config.hpp"
#include "e2e_support.hpp"
#include "profile_check.hpp"
#include "eventually.hpp"
#include "updates/updates_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvane;
using bench::run;
using updates::Updates;
using namespace std::chrono_literals;

void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
}

// The service on the install script's layout, in a workspace whose feed offers 0.1.58, with the
// registry offering both tools; with `real_tools` the tools of tests/e2e are first on the PATH.
struct Bench : updates_fixture::Service {
    explicit Bench(bool real_tools, std::string config = "{}") {
        updates_fixture::write(app / "BUILD", "57\n");
        cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
        npm.latest("@anthropic-ai/claude-code", "9.0.0");
        npm.latest("@openai/codex", "9.1.0");
        if (real_tools) {
            fs::create_symlink(e2e::claude_program(), bin / "claude");
            fs::create_symlink(e2e::codex_program(), bin / "codex");
            // codex is a node script: node is found on the rest of the PATH.
            path_tail = ":/usr/bin:/bin";
        }
        make(std::move(config));
    }
    std::int64_t checked() const { return u->checked_at().value_or(0); }
};

void BM_GetJson(benchmark::State& state) {
    Bench b(true, state.range(0) ? bench::big_config() : "{}");
    run(b.io, b.u->check());
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = boost::json::serialize(b.u->get_json_list());
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    if (!b.u->get()[1].version) die("claude's version not read");
    state.counters["json_bytes"] = static_cast<double>(size);
}
// 0: an empty configuration; 1: 200 profiles and 200 connects.
BENCHMARK(BM_GetJson)->Arg(0)->Arg(1);

void BM_FullCheck(benchmark::State& state) {
    Bench b(true);
    // Once before, so that the pool's threads, curl and the loop have what they keep.
    run(b.io, b.u->check());
    bench::Stalls stalls;
    for (auto _ : state) bench::run_watched(b.io, b.u->check(), stalls);
    for (const auto& e : b.u->get())
        if (!e.version || !e.latest) die(e.id + ": no version or latest after a check");
    state.counters["stall_us"] = static_cast<double>(stalls.worst_us);
    state.counters["stall_own_us"] = static_cast<double>(stalls.worst_own_us);
    state.counters["stall_work_us"] = static_cast<double>(stalls.worst_work_us);
}
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same ticker over a loop that only waits as long as a check takes: what this machine alone
// makes of the stall counters (a loaded or virtual machine takes the loop's processor away).
void BM_IdleLoopBaseline(benchmark::State& state) {
    asio::io_context io;
    bench::Stalls stalls;
    for (auto _ : state)
        bench::run_watched(io, []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
            co_await t.async_wait(asio::use_awaitable);
        }(), stalls);
    state.counters["stall_us"] = static_cast<double>(stalls.worst_us);
    state.counters["stall_own_us"] = static_cast<double>(stalls.worst_own_us);
    state.counters["stall_work_us"] = static_cast<double>(stalls.worst_work_us);
}
BENCHMARK(BM_IdleLoopBaseline)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The loop waits while both tools' `--version` run at once, as a check runs them, with the
// environment a check gives them: what starting those processes alone costs the loop's thread on
// this machine, for comparison with BM_FullCheck.
void BM_PoolSpawnsBaseline(benchmark::State& state) {
    Bench b(true);
    profiles::Env env;
    env["PATH"] = (b.bin.string() + b.path_tail);
    auto version = [&](const char* tool) {
        return profile_check::run_status(nullptr, (b.bin / tool).string(), {"--version"}, env, std::chrono::seconds(30));
    };
    auto both = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [claude, codex] = co_await (version("claude") && version("codex"));
        if (!claude || !codex) die("a --version did not run");
    };
    run(b.io, both());
    bench::Stalls stalls;
    for (auto _ : state) bench::run_watched(b.io, both(), stalls);
    state.counters["stall_us"] = static_cast<double>(stalls.worst_us);
    state.counters["stall_own_us"] = static_cast<double>(stalls.worst_own_us);
    state.counters["stall_work_us"] = static_cast<double>(stalls.worst_work_us);
}
BENCHMARK(BM_PoolSpawnsBaseline)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ReadStation(benchmark::State& state) {
    Bench b(true);
    for (auto _ : state) benchmark::DoNotOptimize(run(b.io, b.u->read_station(updates::Channel::stable)));
}
BENCHMARK(BM_ReadStation)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void read_tool(benchmark::State& state, std::size_t index) {
    Bench b(true);
    for (auto _ : state) {
        auto item = run(b.io, b.u->read_runtime(index));
        if (!item.version) die("no version read");
    }
}
void BM_ReadClaude(benchmark::State& state) { read_tool(state, Updates::kClaude); }
void BM_ReadCodex(benchmark::State& state) { read_tool(state, Updates::kCodex); }
BENCHMARK(BM_ReadClaude)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ReadCodex)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// An awaitable that returns at once: the thousand calls' yardstick, since what this machine does
// to one call in a thousand (an interrupt, a page of the heap) shows in a maximum but is not the
// call's own work.
asio::awaitable<void> returns_at_once() { co_return; }

void BM_ThousandChecks(benchmark::State& state) {
    Bench b(false);
    // Codex's registry entry answers late, so that the first check is still running when the
    // others are asked for; the count says how many checks read it.
    auto asked = std::make_shared<std::atomic<int>>(0);
    b.npm.route("/@openai/codex/latest", [asked](const fakes::Request&) {
        ++*asked;
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"version":"9.1.0"})"), 50ms};
    });
    std::vector<std::int64_t> calls, empties;
    auto timed = [](std::vector<std::int64_t>& into, auto make) -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            co_await make();
            into.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        }
    };
    for (auto _ : state) {
        const int before_asked = asked->load();
        const auto before = b.checked();
        // Posted in this order: the running check starts before the thousand.
        asio::co_spawn(b.io, b.u->check(), asio::detached);
        run(b.io, timed(calls, [&] { return b.u->check(); }));
        run(b.io, timed(empties, [] { return returns_at_once(); }));
        bench::drive(b.io, [&] { return b.checked() != before; });
        if (asked->load() != before_asked + 1) die("more than one check ran");
        // A new check time on the next round.
        std::this_thread::sleep_for(2ms);
    }
    auto tell = [&](const char* name, std::vector<std::int64_t>& ns) {
        std::sort(ns.begin(), ns.end());
        double sum = 0;
        for (auto n : ns) sum += static_cast<double>(n);
        const auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]); };
        state.counters[std::string(name) + "_mean_ns"] = sum / static_cast<double>(std::max<std::size_t>(ns.size(), 1));
        state.counters[std::string(name) + "_p999_ns"] = at(0.999);
        state.counters[std::string(name) + "_max_ns"] = static_cast<double>(ns.back());
        state.counters[std::string(name) + "_over_1us"] =
            static_cast<double>(ns.end() - std::upper_bound(ns.begin(), ns.end(), std::int64_t{1000}));
    };
    tell("call", calls);
    tell("empty", empties);
}
BENCHMARK(BM_ThousandChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kGiB = 1ull << 30;

// A log of `size` bytes (sparse but its last page) ending in curl's progress bar at 37.5%.
void write_big_log(const fs::path& log, std::uint64_t size) {
    std::string tail;
    for (int i = 0; tail.size() < 4000; ++i) tail += "\r" + std::string(20 + i % 50, '#') + " " + std::to_string(i % 37) + ".5%";
    tail += "\r######################################################                   37.5%";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size - tail.size())) != 0 ||
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) !=
            static_cast<ssize_t>(tail.size()))
        die("writing " + log.string());
    ::close(fd);
}

void BM_DownloadPercent1GB(benchmark::State& state) {
    bench::Scratch scratch;
    const auto log = scratch.dir / "update.log";
    write_big_log(log, kGiB);
    for (auto _ : state) {
        auto p = updates::download_percent(log);
        if (p != 37u) die("the percent not read");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DownloadPercent1GB)->Unit(benchmark::kMicrosecond);

void BM_FollowerRound(benchmark::State& state) {
    Bench b(false);
    const auto run_dir = b.data / "run";
    fs::create_directories(run_dir);
    updates_fixture::write(run_dir / "update.step", "download\n");
    write_big_log(run_dir / "update.log", kGiB);
    b.u->start(b.tasks);
    // The check at start, then the follower's first round.
    bench::drive(b.io, [&] { return b.checked() != 0; });
    b.u->follow(updates::Started{.at = b.checked(), .from = "0.1.57"}, b.io.get_executor());
    auto following = [&] { return std::ranges::count(b.time.waits(), std::chrono::milliseconds(1s)) == 1; };
    bench::drive(b.io, following);
    if (b.u->get()[0].percent != 37) die("the follower shows no percent");
    for (auto _ : state) {
        const auto cpu = bench::process_cpu();
        b.time.advance(1s);
        bench::drive(b.io, [&] { return !following(); });
        bench::drive(b.io, following);
        state.SetIterationTime(std::chrono::duration<double>(bench::process_cpu() - cpu).count());
    }
    b.tasks.stop();
}
BENCHMARK(BM_FollowerRound)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_RunHowBurst(benchmark::State& state) {
    Bench b(false);
    const auto dir = b.dir.path();
    std::string half;
    for (int i = 0; half.size() < 512 * 1024; ++i) {
        switch (i % 4) {
        case 0: half += "==> Downloading https://ghcr.io/v2/homebrew/core/codex/blobs/sha256:" + std::to_string(i) + "\n"; break;
        case 1: half += "######################################################################## 100.0%\n"; break;
        case 2: half += "==> Pouring codex--9.9.9.arm64_sonoma.bottle.tar.gz\n"; break;
        default: half += "added 1 package, and audited 2 packages in " + std::to_string(i) + "ms\n"; break;
        }
    }
    updates_fixture::write(dir / "a.txt", half);
    updates_fixture::write(dir / "b.txt", half);
    const updates::How how{"/bin/sh", {"-c", "cat \"$1\" & cat \"$2\" >&2; wait", "burst", (dir / "a.txt").string(),
                                      (dir / "b.txt").string()}};
    for (auto _ : state) {
        b.u->begin(Updates::kCodex);
        auto out = run(b.io, Updates::run_how(how, Updates::kCodex, b.u));
        if (!out || !out->success || out->output.empty()) die("the burst not taken");
        b.u->finish(Updates::kCodex, std::nullopt, std::nullopt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(half.size()));
}
BENCHMARK(BM_RunHowBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

// python3's static file server on a free loopback port, serving `dir`, until destroyed.
struct FileServer {
    pid_t pid = -1;
    std::uint16_t port = e2e::free_port();
    explicit FileServer(const fs::path& dir) {
        pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const auto p = std::to_string(port);
            ::execlp("python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
                     dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!orvane::testing::eventually([&] { return !orvane::testing::http_get(port, "/").empty(); }))
            die("python3 -m http.server did not start");
    }
    ~FileServer() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

void BM_FetchCodex200MB(benchmark::State& state) {
    Bench b(false);
    const auto served = b.dir.path() / "served";
    fs::create_directories(served);
    constexpr std::size_t kSize = 200u << 20;
    {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream out(served / "codex.tgz", std::ios::binary);
        for (std::size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    FileServer server(served);
    b.npm.latest("@openai/codex", "9.9.9");
    const std::string tarball = "http://127.0.0.1:" + std::to_string(server.port) + "/codex.tgz";
    b.npm.route("/@openai/codex/9.9.9-" + std::string(updates::platform()), [tarball](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"dist":{"tarball":")" + tarball + R"("}})")};
    });
    // npm's part (putting the archive in its cache) is not the fetch's: a stand-in that takes it.
    const auto npm = updates_fixture::script(b.bin / "npm", "exit 0");
    b.u->begin(Updates::kCodex);
    // Once, so that the pool's threads, curl and the loop have what they keep between fetches.
    if (run(b.io, b.u->fetch_codex(npm)) != std::optional<std::string>("9.9.9")) die("the archive not fetched");
    std::int64_t growth = 0;
    for (auto _ : state) {
        bench::PeakResident peak;
        auto got = run(b.io, b.u->fetch_codex(npm));
        growth = std::max(growth, peak.growth_kib());
        if (got != std::optional<std::string>("9.9.9")) die("the archive not fetched");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
    state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_FetchCodex200MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
