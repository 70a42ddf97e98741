// The Codex runtime's hot paths: lines per second through a host's reader, the routing of
// each line and the live progress of its thread (100,000 answer deltas written by a stand-in
// app-server), routing and live progress alone without the pipe, and request round trips to an
// app-server that answers at once, 16 requests in flight.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/task_group.hpp"
#include "runtime/codex_host.hpp"
#include "runtime/codex_messages.hpp"
#include "store.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::runtime;
using namespace orvane::runtime::codex;

namespace {

constexpr int kDeltas = 100'000;
constexpr int kInFlight = 16;

const char* kThread = "019b2d6e-4a1f-7c30-9e55-2f0c8d1b7a64";

std::string delta_line(int i) {
    return std::string(R"({"method":"item/agentMessage/delta","params":{"threadId":")") + kThread +
           R"(","turnId":"019b2d6e-4a3c-7e11-8d02-6b5f0e2c9a17","itemId":"msg_0a1b2c3d","delta":"token )" +
           std::to_string(i) + R"( of the answer, "},"emittedAtMs":1797241776163})";
}

// The stand-in app-server's output, made once: a turn's start, an answer item and its deltas.
const std::string& deltas_file() {
    static const std::string path = [] {
        auto p = std::filesystem::temp_directory_path() / ("codex-bench-" + std::to_string(::getpid()) + ".jsonl");
        std::ofstream out(p, std::ios::binary);
        out << R"({"method":"turn/started","params":{"threadId":")" << kThread << R"(","turn":{"id":"t"}}})" << '\n';
        out << R"({"method":"item/started","params":{"threadId":")" << kThread
            << R"(","item":{"type":"agentMessage","id":"msg_0a1b2c3d"}}})" << '\n';
        for (int i = 0; i < kDeltas; ++i) out << delta_line(i) << '\n';
        std::atexit([] {
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                    ("codex-bench-" + std::to_string(::getpid()) + ".jsonl"));
        });
        return p.string();
    }();
    return path;
}

std::shared_ptr<store::Store> memory_store() {
    static auto s = *store::Store::open(":memory:");
    return s;
}

process::Launch launch(std::vector<std::string> args) {
    return {.program = "/bin/sh",
            .args = std::move(args),
            .cwd = "/",
            .env = {{"PATH", "/usr/bin:/bin"}},
            .runtime = "codex",
            .label = "codex bench"};
}

// The receiving side of a session's events, counted and dropped.
class Events {
public:
    explicit Events(const asio::any_io_executor& ex) : channel_(queue::channel<RuntimeEvent>(ex)) {}
    EventSender sender() const { return channel_.first; }
    std::size_t drain_count() {
        std::size_t n = 0;
        while (channel_.second.try_recv()) ++n;
        return n;
    }

private:
    std::pair<EventSender, EventReceiver> channel_;
};

void BM_CodexReaderLines(benchmark::State& state) {
    const std::string& file = deltas_file();
    for (auto _ : state) {
        asio::io_context io;
        Events events(io.get_executor());
        auto tasks = std::make_shared<TaskGroup>(io.get_executor(), "bench");
        std::size_t seen = 0;
        process::Launch cat = launch({"-c", "exec cat " + file});
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto host = co_await Host::launch(io.get_executor(), std::move(cat), "bench", std::string(),
                                                  memory_store(), tasks);
                if (!host) std::abort();
                (*host)->threads().put(kThread,
                                       thread_handler(std::make_shared<ThreadState>(), events.sender(), kThread));
                co_await (*host)->process()->exited();
                // The reader may still hold the last lines when the exit is seen.
                while ((seen += events.drain_count()) < kDeltas + 3) {
                    asio::steady_timer t(io, std::chrono::milliseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        io.run();
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * (kDeltas + 2));
}
BENCHMARK(BM_CodexReaderLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexRouteAndFeed(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(delta_line(i));
    asio::io_context io;
    Events events(io.get_executor());
    PendingTable pending;
    ThreadTable threads;
    ProcessSlot slot;
    threads.put(kThread, thread_handler(std::make_shared<ThreadState>(), events.sender(), kThread));
    route_line(R"({"method":"item/started","params":{"threadId":")" + std::string(kThread) +
                   R"(","item":{"type":"agentMessage","id":"msg_0a1b2c3d"}}})",
               pending, threads, slot);
    std::size_t i = 0;
    for (auto _ : state) {
        route_line(lines[i++ % lines.size()], pending, threads, slot);
        if (i % 1000 == 0) events.drain_count();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodexRouteAndFeed);

asio::awaitable<void> ask(std::shared_ptr<Host> host, int count, int& done) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await host->request("thread/read", bj::object{});
        if (!r) std::abort();
    }
    ++done;
}

void BM_CodexRoundTrips(benchmark::State& state) {
    asio::io_context io;
    auto tasks = std::make_shared<TaskGroup>(io.get_executor(), "bench");
    std::shared_ptr<Host> host;
    // Answers every request line at once with an empty result.
    process::Launch echo = launch({"-c", R"(exec sed -u 's/^{"id":\([0-9]*\),.*/{"id":\1,"result":{}}/')"});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto h = co_await Host::launch(io.get_executor(), std::move(echo), "bench", std::string(), memory_store(),
                                           tasks);
            if (!h) std::abort();
            host = *h;
        },
        asio::detached);
    while (!host) io.run_one();
    const int per = 100;
    for (auto _ : state) {
        int done = 0;
        for (int c = 0; c < kInFlight; ++c) asio::co_spawn(io, ask(host, per, done), asio::detached);
        while (done < kInFlight) io.run_one();
    }
    state.SetItemsProcessed(state.iterations() * kInFlight * per);
    bool stopped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await host->process()->stop(std::chrono::seconds(1));
            stopped = true;
        },
        asio::detached);
    while (!stopped) io.run_one();
}
BENCHMARK(BM_CodexRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
