#pragma once
// Waits between tries of something that failed: the first wait, doubled after each failure up to
// a cap, and the sleep that makes a wait, which tests replace so that no test waits for real.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

namespace orvane {

// Sleeps for the given time on the caller's executor. A cancelled sleep ends early, quietly.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A steady timer's sleep: the station's own.
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait);

// `sleep`, or the timer's sleep when none is given.
boost::asio::awaitable<void> sleep_with(Sleep sleep, std::chrono::milliseconds wait);

class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds most)
        : first_(first), most_(most), next_(first) {}
    // The wait to make now; the following one is twice as long, up to the cap.
    std::chrono::milliseconds next() {
        auto now = next_;
        next_ = std::min(next_ * 2, most_);
        return now;
    }
    // Back to the first wait (after a success).
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds most_;
    std::chrono::milliseconds next_;
};

}  // namespace orvane
