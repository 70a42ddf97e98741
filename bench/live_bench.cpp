// The live hub under load: the cost of a delta event with many running, watched sessions; the
// watchers of idle sessions; subscribing to, and first pulling, a large transcript without
// stalling the loop; a whole history read on the pool; the memory a watched session keeps.
//
//   live_bench [seconds for the idle watchers, default 5]
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "live.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using runtime::LiveEvent;
using live::LiveHub;
using live::LiveMessage;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A Claude transcript of about `mb` megabytes: answers of 1 KB each.
void write_transcript(const std::filesystem::path& path, int mb) {
    std::ofstream out(path);
    const std::string text(1000, 'w');
    for (int i = 0; i < mb * 1000; ++i)
        out << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00.000Z","message":{"id":"m)" << i
            << R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" << text
            << R"("}],"usage":{"input_tokens":1,"output_tokens":1}}})" << "\n";
}

std::shared_ptr<LiveHub> make_hub(asio::io_context& io, asio::thread_pool& pool, const std::filesystem::path& dir,
                                  std::atomic<bool>* known = nullptr, LiveHub::Clock clock = {}) {
    return LiveHub::create(
        io.get_executor(), &pool,
        [dir, known](std::string_view key) -> std::optional<LiveHub::Where> {
            if (known && !*known) return std::nullopt;
            auto path = dir / (std::string(key) + ".jsonl");
            if (!std::filesystem::exists(path)) return std::nullopt;
            return LiveHub::Where{RuntimeKind::claude, path};
        },
        [](std::string_view) { return std::vector<transcript::TimelineEntry>(); }, std::move(clock));
}

using bench::drive;
using bench::run;

// Runs a 1 ms ticker on the loop while `work` runs there. Under a loaded machine the ticker's
// lateness also holds the time the loop's thread waited for a processor: `worst_us` is the
// lateness less that wait, and `worst_cpu_us` the longest processor time the loop's thread spent
// between two ticks, the part its own work caused.
struct StallMeter {
    asio::io_context& io;
    double worst_us = 0;
    double worst_cpu_us = 0;
    bool stop = false;
    // What the thread did outside the loop (between two runs of it) does not count: `reset`
    // starts the count over from now.
    std::chrono::nanoseconds cpu{};
    std::uint64_t epoch = 0;
    void start() {
        reset();
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                asio::steady_timer t(io);
                bench::RunDelay delay;
                while (!stop) {
                    auto due = Clock::now() + std::chrono::milliseconds(1);
                    const auto waited = delay.now();
                    const auto began = epoch;
                    t.expires_at(due);
                    co_await t.async_wait(asio::use_awaitable);
                    if (began != epoch) continue;
                    const double late = us_since(due) -
                                        std::chrono::duration<double, std::micro>(delay.now() - waited).count();
                    worst_us = std::max(worst_us, late);
                    const auto at = bench::thread_cpu();
                    worst_cpu_us = std::max(worst_cpu_us, std::chrono::duration<double, std::micro>(at - cpu).count());
                    cpu = at;
                }
            },
            asio::detached);
    }
    void reset() {
        worst_us = worst_cpu_us = 0;
        cpu = bench::thread_cpu();
        ++epoch;
    }
};

void delta_events() {
    asio::io_context io;
    asio::thread_pool pool(2);
    bench::Scratch scratch;
    std::int64_t now_ms = 1'700'000'000'000;
    auto hub = make_hub(io, pool, scratch.dir, nullptr, [&] { return now_ms; });
    constexpr int kSessions = 50, kSubscribers = 3;
    std::vector<queue::Receiver<live::LiveHub::Shared>> receivers;
    for (int s = 0; s < kSessions; ++s)
        for (int k = 0; k < kSubscribers; ++k) {
            auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
            run(io, hub->subscribe("s" + std::to_string(s), 0, std::nullopt, tx));
            receivers.push_back(std::move(rx));
        }
    for (auto& rx : receivers)
        while (rx.try_recv()) {
        }
    // 200 deltas a second per session: one event every 0.1 ms of simulated time over all 50.
    std::vector<double> quiet, rated;
    const LiveEvent delta{LiveEvent::Delta{"step", runtime::LiveField::text, std::string(12, 'x')}};
    const int kEvents = 600'000;
    for (int i = 0; i < kEvents; ++i) {
        if (i % 10 == 0) ++now_ms;
        const int s = i % kSessions;
        const std::string key = "s" + std::to_string(s);
        auto t = Clock::now();
        hub->event(key, delta);
        const double took = us_since(t);
        bool sent = false;
        for (int k = 0; k < kSubscribers; ++k)
            while (receivers[static_cast<std::size_t>(s * kSubscribers + k)].try_recv()) sent = true;
        (sent ? rated : quiet).push_back(took);
    }
    std::printf("delta event, 50 sessions x 3 subscribers, 200 deltas/s each (%d events):\n", kEvents);
    std::printf("  no rate sent: n=%zu p50 %.2f us  p99 %.2f us  max %.1f us\n", quiet.size(), pct(quiet, 0.5),
                pct(quiet, 0.99), pct(quiet, 1.0));
    std::printf("  rate sent:    n=%zu p50 %.2f us  p99 %.2f us  max %.1f us\n", rated.size(), pct(rated, 0.5),
                pct(rated, 0.99), pct(rated, 1.0));
    io.run_for(std::chrono::milliseconds(10));
    run(io, hub->shutdown());
    pool.join();
}

void idle_watchers(int seconds) {
    asio::io_context io;
    asio::thread_pool pool(2);
    bench::Scratch scratch;
    auto hub = make_hub(io, pool, scratch.dir);
    std::vector<queue::Receiver<live::LiveHub::Shared>> receivers;
    for (int s = 0; s < 200; ++s) {
        std::ofstream(scratch.dir / ("s" + std::to_string(s) + ".jsonl")) << "{}\n";
        auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
        run(io, hub->subscribe("s" + std::to_string(s), 0, std::nullopt, tx));
        receivers.push_back(std::move(rx));
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    io.run_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("200 watched idle sessions: %zu watchers, %.3f %% of one core over %.1f s\n", hub->watchers(),
                100.0 * (cpu_seconds() - cpu0) / wall, wall);
    io.restart();
    run(io, hub->shutdown());
    pool.join();
}

void large_transcript() {
    asio::io_context io;
    asio::thread_pool pool(2);
    bench::Scratch scratch;
    write_transcript(scratch.dir / "big.jsonl", 20);
    const double mb = static_cast<double>(std::filesystem::file_size(scratch.dir / "big.jsonl")) / (1024.0 * 1024.0);
    std::atomic<bool> known{true};
    auto hub = make_hub(io, pool, scratch.dir, &known);

    // Measured first, before any whole read left freed memory behind to be taken again.
    const double rss0 = rss_mb();
    StallMeter meter{io};
    meter.start();
    io.run_for(std::chrono::milliseconds(300));
    std::printf("the loop alone for 300 ms: longest stall %.2f ms (loop's own work %.2f ms)\n", meter.worst_us / 1000,
                meter.worst_cpu_us / 1000);
    meter.reset();
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    auto t = Clock::now();
    const auto id = run(io, hub->subscribe("big", 0, 50, tx));
    const double to_replay = us_since(t) / 1000;
    while (rx.try_recv()) {
    }
    io.run_for(std::chrono::milliseconds(300));
    std::printf("subscribe to %.1f MB: replay after %.1f ms, longest loop stall %.2f ms (loop's own work %.2f ms)\n",
                mb, to_replay, meter.worst_us / 1000, meter.worst_cpu_us / 1000);
    std::printf("resident memory of the watched session: %.1f MB (%.2f MB per MB of transcript)\n", rss_mb() - rss0,
                (rss_mb() - rss0) / mb);

    // The first pull: the session gets its transcript only after it was subscribed.
    known = false;
    auto [tx2, rx2] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    run(io, hub->subscribe("big2", 0, 0, tx2));
    std::filesystem::copy_file(scratch.dir / "big.jsonl", scratch.dir / "big2.jsonl");
    std::filesystem::copy_file(scratch.dir / "big.jsonl", scratch.dir / "big3.jsonl");
    known = true;
    while (rx2.try_recv()) {
    }
    meter.reset();
    t = Clock::now();
    hub->turn_ended("big2");
    std::size_t got = 0;
    drive(io, [&] {
        while (rx2.try_recv()) ++got;
        return got >= 2;
    });
    std::printf("first pull of %.1f MB: timeline after %.1f ms, longest loop stall %.2f ms (loop's own work %.2f ms)\n",
                mb, us_since(t) / 1000, meter.worst_us / 1000, meter.worst_cpu_us / 1000);

    // The last subscriber leaves: the tail and its whole timeline go.
    meter.reset();
    hub->unsubscribe("big", id);
    io.run_for(std::chrono::milliseconds(300));
    std::printf("unsubscribe from %.1f MB: longest loop stall %.2f ms (loop's own work %.2f ms)\n", mb,
                meter.worst_us / 1000, meter.worst_cpu_us / 1000);

    {
        // session_history's read: no tail, the whole file on the pool.
        auto t = Clock::now();
        auto page = run(io, hub->before("big3", UINT64_MAX, UINT64_MAX));
        std::printf("before(largest) without a tail over %.1f MB: %zu entries in %.1f ms\n", mb,
                    page ? page->second.size() : 0, us_since(t) / 1000);
    }
    meter.stop = true;
    io.restart();
    run(io, hub->shutdown());
    io.run_for(std::chrono::milliseconds(10));
    pool.join();
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure shows as soon as it is measured, also when the output is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    delta_events();
    idle_watchers(seconds);
    large_transcript();
    return 0;
}
