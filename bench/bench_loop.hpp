#pragma once
// Runs one coroutine to its end on a benchmark's event loop, while whatever else lives on the
// loop (timers, background tasks) runs beside it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_support.hpp"

namespace orvane::bench {

// Runs the loop until `done` holds. A loop that ran out of work (a `run_for` with nothing
// pending) is stopped, and a stopped loop's `run_one` returns at once without running what was
// posted since: it is restarted first, else this would spin for ever.
template <class Done>
void drive(boost::asio::io_context& io, Done done) {
    while (!done()) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
    drive(io, [&] { return out.has_value(); });
    return std::move(*out);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await std::move(a);
            done = true;
        },
        boost::asio::detached);
    drive(io, [&] { return done; });
}

// The loop's longest stalls while a watched run went on: how late a 1 ms ticker fired, as it was
// and less the time the loop's thread waited for a processor meanwhile (other work on a loaded
// machine), and the most processor time the loop used between two ticks (its own work).
struct Stalls {
    std::int64_t worst_us = 0;
    std::int64_t worst_own_us = 0;
    std::int64_t worst_work_us = 0;
};

// That 1 ms ticker: runs on `io` until `done` holds, raising `stalls` to the longest stalls seen,
// then sets `ended`. The flags may be atomics, for a loop that runs on a thread of its own.
template <class Flag>
boost::asio::awaitable<void> watch_stalls(boost::asio::io_context& io, const Flag& done, Stalls& stalls, Flag& ended) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::duration_cast;
    using us = std::chrono::microseconds;
    boost::asio::steady_timer t(io);
    const RunDelay delay;
    while (!done) {
        const auto due = Clock::now() + std::chrono::milliseconds(1);
        const auto waited = delay.now();
        const auto worked = thread_cpu();
        t.expires_at(due);
        co_await t.async_wait(boost::asio::use_awaitable);
        const auto late = duration_cast<us>(Clock::now() - due);
        const auto own = late - duration_cast<us>(delay.now() - waited);
        stalls.worst_us = std::max<std::int64_t>(stalls.worst_us, late.count());
        stalls.worst_own_us = std::max<std::int64_t>(stalls.worst_own_us, own.count());
        stalls.worst_work_us =
            std::max<std::int64_t>(stalls.worst_work_us, duration_cast<us>(thread_cpu() - worked).count());
    }
    ended = true;
}

// `run` with that 1 ms ticker on the loop; raises `stalls` to the longest stalls seen.
template <class T>
T run_watched(boost::asio::io_context& io, boost::asio::awaitable<T> a, Stalls& stalls) {
    bool done = false, ended = false;
    boost::asio::co_spawn(io, watch_stalls(io, done, stalls, ended), boost::asio::detached);
    if constexpr (std::is_void_v<T>) {
        run(io, std::move(a));
        done = true;
        drive(io, [&] { return ended; });
    } else {
        T out = run(io, std::move(a));
        done = true;
        drive(io, [&] { return ended; });
        return out;
    }
}

// `drive` with that 1 ms ticker on the loop; raises `stalls` to the longest stalls seen.
template <class Done>
void drive_watched(boost::asio::io_context& io, Done done, Stalls& stalls) {
    bool stop = false, ended = false;
    boost::asio::co_spawn(io, watch_stalls(io, stop, stalls, ended), boost::asio::detached);
    drive(io, done);
    stop = true;
    drive(io, [&] { return ended; });
}

// What the machine alone makes of that ticker, to read a loop's stalls against: the same ticker
// for `span` on a loop with nothing else to do, beside `threads` threads that allocate, touch and
// free memory as a busy blocking pool does. Another thread's page faults and the memory it hands
// back interrupt the loop's processor and are counted as the loop's time, and on a virtual
// machine a timer can fire milliseconds late with nothing waiting on the loop.
inline Stalls machine_stalls(std::chrono::milliseconds span, int threads = 2) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < threads; ++t)
        churn.emplace_back([&stop] {
            std::vector<void*> blocks;
            blocks.reserve(20000);
            while (!stop.load(std::memory_order_relaxed)) {
                for (std::size_t i = 0; i < 20000; ++i) {
                    const std::size_t size = 64 + i % 2000;
                    void* p = std::malloc(size);
                    if (!p) break;
                    std::memset(p, 1, size);
                    blocks.push_back(p);
                }
                for (void* p : blocks) std::free(p);
                blocks.clear();
            }
        });
    boost::asio::io_context io{1};
    Stalls stalls;
    bool done = false;
    boost::asio::steady_timer end(io, span);
    end.async_wait([&done](boost::system::error_code) { done = true; });
    drive_watched(io, [&] { return done; }, stalls);
    stop = true;
    for (auto& t : churn) t.join();
    return stalls;
}

}  // namespace orvane::bench
