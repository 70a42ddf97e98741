#pragma once
// The steady clock and a wait measured by it, as parts that pace their work (throttles, delayed
// announcements and saves) take them. A test gives its own, so that it decides what the clock
// reads and when a wait ends, and a busy machine cannot change the outcome.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace orvane {

struct SteadyTime {
    using Point = std::chrono::steady_clock::time_point;

    // The steady clock's reading.
    std::function<Point()> now;
    // Waits `d` on the calling coroutine's executor; a cancelled wait ends early without error.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds d)> sleep;

    // The process's steady clock and a steady timer.
    static SteadyTime real();
};

}  // namespace orvane
