#pragma once
// Waiting in tests for something to happen: the condition is asked again and again until it
// holds or the limit passes. A test never sleeps a fixed time to let something happen.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

namespace orvane::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{20'000};
inline constexpr std::chrono::milliseconds kEventuallyPoll{5};

// Blocks the calling thread until `ready()` holds (true) or the limit passed (false).
template <class F>
bool eventually(F&& ready, std::chrono::milliseconds limit = kEventuallyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kEventuallyPoll);
    }
}

// The same inside a coroutine, so that the event loop goes on while it waits:
// `co_await eventually(ready, limit, boost::asio::use_awaitable)`.
template <class F>
boost::asio::awaitable<bool> eventually(F ready, std::chrono::milliseconds limit, boost::asio::use_awaitable_t<>) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (ready()) co_return true;
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        timer.expires_after(kEventuallyPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace orvane::testing
