// What an ERROR event costs the thread that logs it (reports on with both files read, off with a
// key, without a key), a burst of 10,000 ERRORs against a loopback capture service beside its
// yardstick (the same loop left idle while the rest of the process does the burst's other work),
// and the host facts from the cache and gathered cold (the tick wait aside).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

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
        // Named, so that a profile tells the loop's own samples from the pool's and this thread's.
        ::pthread_setname_np(loop.native_handle(), "sink-loop");
        asio::post(pool, [] { ::pthread_setname_np(::pthread_self(), "sink-pool"); });
    }
    ~Sink() {
        asio::post(io, [this] { asio::co_spawn(io, sink->flush(), [this](std::exception_ptr) { work.reset(); }); });
        loop.join();
        pool.join();
    }
    // The ERROR every benchmark here logs, as the log's hook hands it over.
    static log::ErrorText sample() {
        return log::error_text("failed to connect",
                               {{"connect", "c1"}, {"error", "open \"/home/bench/x\" failed: no such file"}});
    }
    void one() {
        auto text = sample();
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

// The process's resident memory in KiB.
double rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return static_cast<double>(host::rss_of(text)) / 1024;
}

// How many events the capture service has received. The bodies are copied only when another
// POST has come: copying megabytes every millisecond would be work of this bench's own, freed
// memory that the loop's thread pays for too.
struct Received {
    const fakes::FakeCapture& capture;
    std::size_t posts = 0;
    std::size_t events = 0;
    std::size_t count() {
        if (capture.paths().size() == posts) return events;
        const auto bodies = capture.bodies();
        for (; posts < bodies.size(); ++posts)
            for (auto at = bodies[posts].find("\"$exception\""); at != std::string::npos;
                 at = bodies[posts].find("\"$exception\"", at + 1))
                ++events;
        return events;
    }
};

// The sink's loop watched by the 1 ms ticker while `work` runs on this thread; the longest
// stalls over the iterations go to the counters.
template <class Work>
void watched(benchmark::State& state, Sink& s, Work work) {
    bench::Stalls stalls;
    std::atomic<bool> watched_enough{false}, watch_ended{false};
    asio::co_spawn(s.io, bench::watch_stalls(s.io, watched_enough, stalls, watch_ended), asio::detached);
    work();
    watched_enough = true;
    while (!watch_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto raise = [&](const char* name, std::int64_t us) {
        state.counters[name] = std::max(state.counters[name].value, static_cast<double>(us));
    };
    raise("loop_stall_us_max", stalls.worst_us);
    raise("loop_stall_own_us_max", stalls.worst_own_us);
    raise("loop_work_us_max", stalls.worst_work_us);
}

constexpr int kBurst = 10'000;

// 10,000 ERRORs at once: how many batches carry them, the memory they take while they wait (the
// process's resident memory before and after), and the sink's loop's longest stall meanwhile,
// from before the burst until the last batch arrived.
void BM_ErrorBurst(benchmark::State& state) {
    for (auto _ : state) {
        const double before = rss_kib();
        Sink s(true, true);
        Received received{s.capture};
        watched(state, s, [&] {
            s.capture.hold(true);
            for (int i = 0; i < kBurst; ++i) s.one();
            // All of them wait in the queue while the first POST hangs.
            state.counters["queued_rss_kib"] = std::max(state.counters["queued_rss_kib"].value, rss_kib() - before);
            s.capture.hold(false);
            while (received.count() < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        state.counters["batches"] = static_cast<double>(s.capture.paths().size());
    }
}
BENCHMARK(BM_ErrorBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

// The burst's yardstick: the same watcher over the sink's loop left idle while the rest of the
// process does the burst's work that is not the loop's, as the burst does it: the 10,000 events
// built on this thread, then their batch written and POSTed on the pool, and freed there. What
// it measures is the machine's (interrupts charged to the loop's thread), not the sender's.
void BM_ErrorBurstIdleLoop(benchmark::State& state) {
    for (auto _ : state) {
        Sink s(true, false);
        Received received{s.capture};
        watched(state, s, [&] {
            boost::json::array batch;
            for (int i = 0; i < kBurst; ++i) {
                // The switch is read as a report reads it (here it answers off).
                benchmark::DoNotOptimize(s.sink->active());
                auto text = Sink::sample();
                batch.push_back(s.sink->event(text.text, text.error));
            }
            asio::post(s.pool, [url = telemetry::batch_url(s.capture.origin()), batch = std::move(batch)]() mutable {
                (void)telemetry::post_batch(url, "k", std::move(batch), std::chrono::seconds(10), nullptr);
            });
            while (received.count() < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
}
BENCHMARK(BM_ErrorBurstIdleLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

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
