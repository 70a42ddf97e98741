// What an ERROR event costs the thread that logs it (reports on with both files read, off with a
// key, without a key), a burst of 10,000 ERRORs against a loopback capture service, and the host
// facts from the cache and gathered cold (the tick wait aside).
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "bench_loop.hpp"
#include "cloud.hpp"
#include "fake_capture.hpp"
#include "host.hpp"
#include "telemetry.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvane;

// A sink whose sender runs on a loop of its own thread, posting to a loopback capture service;
// the switch and the station id read from real files at each event.
struct Sink {
    bench::Scratch scratch;
    fakes::FakeCapture capture;
    asio::thread_pool pool{1};
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread loop;
    std::shared_ptr<telemetry::ErrorReports> sink;

    Sink(bool with_key, bool on) {
        const auto config = scratch.dir / "config.json";
        std::ofstream(config) << (on ? R"({"telemetry":{"errors":true}})" : R"({"telemetry":{"errors":false}})");
        station::CloudState state;
        state.origin = "http://127.0.0.1:9";
        state.station = "s1";
        state.workspace = "w1";
        std::filesystem::create_directories(scratch.dir / "mesh");
        bench::must(station::write_cloud_json(scratch.dir, state));
        telemetry::ReportSetup s;
        if (with_key) s.key = telemetry::ProjectKey{"k", capture.origin(), "r"};
        s.home = "/home/bench";
        s.enabled = [config] { return telemetry::errors_on(config); };
        s.station = [dir = scratch.dir]() -> std::optional<std::string> {
            auto read = station::read_cloud_json(dir);
            if (!read) return std::nullopt;
            return read->station;
        };
        s.pool = &pool;
        sink = telemetry::ErrorReports::create(io.get_executor(), std::move(s));
        loop = std::thread([this] { io.run(); });
    }
    ~Sink() {
        asio::post(io, [this] { asio::co_spawn(io, sink->flush(), [this](std::exception_ptr) { work.reset(); }); });
        loop.join();
        pool.join();
    }
    void one() {
        auto text = log::error_text("failed to connect",
                                    {{"connect", "c1"}, {"error", "open \"/home/bench/x\" failed: no such file"}});
        sink->report(text.text, text.error);
    }
};

void BM_ErrorEventReportsOn(benchmark::State& state) {
    Sink s(true, true);
    for (auto _ : state) s.one();
}
BENCHMARK(BM_ErrorEventReportsOn);

void BM_ErrorEventOffWithKey(benchmark::State& state) {
    Sink s(true, false);
    for (auto _ : state) s.one();
}
BENCHMARK(BM_ErrorEventOffWithKey);

void BM_ErrorEventWithoutKey(benchmark::State& state) {
    Sink s(false, true);
    for (auto _ : state) s.one();
}
BENCHMARK(BM_ErrorEventWithoutKey);

// 10,000 ERRORs at once: how many batches carry them, the memory they take while they wait (the
// process's resident memory before and after), and the sink's loop's longest stall meanwhile.
void BM_ErrorBurst(benchmark::State& state) {
    for (auto _ : state) {
        auto rss = [] {
            std::ifstream in("/proc/self/status");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            return static_cast<double>(host::rss_of(text)) / 1024;
        };
        const double before = rss();
        Sink s(true, true);
        // The sink's loop watched from before the burst until the last batch was taken.
        bench::Stalls stalls;
        std::atomic<bool> watched_enough{false}, watch_ended{false};
        asio::co_spawn(s.io, bench::watch_stalls(s.io, watched_enough, stalls, watch_ended), asio::detached);
        s.capture.hold(true);
        for (int i = 0; i < 10'000; ++i) s.one();
        // All of them wait in the queue while the first POST hangs.
        state.counters["queued_rss_kib"] = rss() - before;
        s.capture.hold(false);
        auto sent = [&] {
            std::size_t events = 0;
            for (const auto& b : s.capture.bodies())
                for (auto at = b.find("\"$exception\""); at != std::string::npos; at = b.find("\"$exception\"", at + 1))
                    ++events;
            return events;
        };
        while (sent() < 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        watched_enough = true;
        while (!watch_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.counters["batches"] = static_cast<double>(s.capture.bodies().size());
        state.counters["loop_stall_us_max"] = std::max(state.counters["loop_stall_us_max"].value,
                                                       static_cast<double>(stalls.worst_us));
        state.counters["loop_stall_own_us_max"] = std::max(state.counters["loop_stall_own_us_max"].value,
                                                           static_cast<double>(stalls.worst_own_us));
        state.counters["loop_work_us_max"] = std::max(state.counters["loop_work_us_max"].value,
                                                      static_cast<double>(stalls.worst_work_us));
    }
}
BENCHMARK(BM_ErrorBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HostInfoCached(benchmark::State& state) {
    bench::Scratch scratch;
    asio::io_context io;
    (void)bench::run(io, host::info(scratch.dir));
    for (auto _ : state) benchmark::DoNotOptimize(bench::run(io, host::info(scratch.dir)));
}
BENCHMARK(BM_HostInfoCached);

// A cold gathering on the calling thread with the waits between tick samples left out.
void BM_HostGatherCold(benchmark::State& state) {
    bench::Scratch scratch;
    asio::io_context io;
    auto source = host::system_source();
    source.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    for (auto _ : state) {
        host::Facts facts(source);
        benchmark::DoNotOptimize(bench::run(io, facts.info(scratch.dir, nullptr)));
    }
}
BENCHMARK(BM_HostGatherCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
