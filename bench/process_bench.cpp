// Runtime child processes: how fast the output reader cuts lines out of a pipe (against `cat`
// reading the same pipe into /dev/null, the floor), what one huge line costs in memory, and
// how long starting and stopping children takes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/spawn.hpp"
#include "runtime/process.hpp"
#include "store.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::runtime;

namespace {

constexpr std::size_t kLineBytes = 200;
constexpr std::size_t kTotalBytes = 100u << 20;
constexpr std::size_t kHugeLine = 50u << 20;

// A file of 100 MiB in 200-byte lines, made once.
const std::string& lines_file() {
    static const std::string path = [] {
        auto p = std::filesystem::temp_directory_path() / ("process-bench-" + std::to_string(::getpid()) + ".txt");
        std::string line(kLineBytes - 1, 'x');
        line += '\n';
        std::ofstream out(p, std::ios::binary);
        for (std::size_t written = 0; written < kTotalBytes; written += kLineBytes) out << line;
        std::atexit([] { std::filesystem::remove(std::filesystem::temp_directory_path() /
                                                 ("process-bench-" + std::to_string(::getpid()) + ".txt")); });
        return p.string();
    }();
    return path;
}

std::shared_ptr<store::Store> memory_store() {
    static auto s = *store::Store::open(":memory:");
    return s;
}

process::Launch launch(std::string program, std::vector<std::string> args) {
    return {.program = std::move(program),
            .args = std::move(args),
            .cwd = "/",
            .env = {{"PATH", "/usr/bin:/bin"}},
            .runtime = "claude",
            .label = "bench"};
}

// Runs one handler; a loop that ran out of work is made ready for the next one.
void step(asio::io_context& io) {
    if (io.run_one() == 0) io.restart();
}

// Runs the child to the end of its output; the handler sees every line.
template <class Handler>
void read_all(asio::io_context& io, process::Launch what, Handler handler) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reading = token;
    process::LineHandler on_line = [token, handler](std::string line) mutable { handler(std::move(line)); };
    token.reset();
    std::shared_ptr<process::GroupProcess> proc;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await process::spawn(io.get_executor(), std::move(what), memory_store(), std::move(on_line));
        proc = *p;
    }, asio::detached);
    while (!reading.expired() || !proc) step(io);
    bool stopped = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await proc->stop(std::chrono::seconds(1));
        stopped = true;
    }, asio::detached);
    while (!stopped) step(io);
}

void BM_ReaderLines(benchmark::State& state) {
    const auto& file = lines_file();
    asio::io_context io;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        read_all(io, launch("/bin/cat", {file}), [&](std::string line) { bytes += line.size() + 1; });
        if (bytes != kTotalBytes) state.SkipWithError("lines lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// The floor: the same bytes through a pipe read by cat into /dev/null.
void BM_CatFloor(benchmark::State& state) {
    const auto& file = lines_file();
    asio::io_context io;
    for (auto _ : state) {
        read_all(io, launch("/bin/sh", {"-c", "cat '" + file + "' | cat >/dev/null"}), [](std::string) {});
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

std::int64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string word;
    while (in >> word)
        if (word == key) {
            std::int64_t kib = 0;
            in >> kib;
            return kib;
        }
    return 0;
}

// One line of 50 MiB: the peak resident memory it adds, as a multiple of the line's size.
void BM_HugeLine(benchmark::State& state) {
    asio::io_context io;
    double peak_ratio = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        auto base = status_kib("VmRSS:");
        std::size_t got = 0;
        read_all(io, launch("/bin/sh", {"-c", "head -c " + std::to_string(kHugeLine) + " /dev/zero | tr '\\0' x"}),
                 [&](std::string line) { got = line.size(); });
        if (got != kHugeLine) state.SkipWithError("line lost");
        auto peak = status_kib("VmHWM:");
        peak_ratio = static_cast<double>(peak - base) * 1024 / kHugeLine;
    }
    state.counters["peak_over_line"] = peak_ratio;
}

// Starting 100 children (recorded in the store) and stopping them all.
void BM_SpawnStop100(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::vector<std::shared_ptr<process::GroupProcess>> children;
            for (int i = 0; i < 100; ++i) {
                auto p = co_await process::spawn(io.get_executor(), launch("/bin/cat", {}), memory_store(), nullptr);
                children.push_back(*p);
            }
            int stopped = 0;
            for (auto& c : children)
                asio::co_spawn(io, [&stopped, c]() -> asio::awaitable<void> {
                    co_await c->stop(std::chrono::seconds(1));
                    ++stopped;
                }, asio::detached);
            asio::steady_timer tick(io);
            while (stopped < 100) {
                tick.expires_after(std::chrono::milliseconds(1));
                co_await tick.async_wait(asio::use_awaitable);
            }
            done = true;
        }, asio::detached);
        while (!done) step(io);
    }
}

}  // namespace

BENCHMARK(BM_ReaderLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HugeLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SpawnStop100)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
