#pragma once
// Runs a coroutine to its end on a fresh event loop (tests only).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace orvane::testing {

// `make` receives the io_context and answers the awaitable to run on it. Throws when it fails
// or does not finish within the limit. The loop is made ready again first, so that a test can
// run several coroutines on one loop, one after the other. The loop is kept running until the
// coroutine ends, as the station's own loop is: a result another thread posts back a moment
// after the loop had nothing else to do still reaches the coroutine.
template <class Make>
void run_async(boost::asio::io_context& io, Make&& make, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    io.restart();
    auto keep_running = boost::asio::make_work_guard(io);
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, make(io), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("the coroutine did not finish in time");
}

// The same on a fresh loop.
template <class Make>
void run_async(Make&& make, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    run_async(io, std::forward<Make>(make), limit);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// An event loop that a test drives step by step while children and tasks run on it.
class Loop {
public:
    // Runs one handler (waiting at most `wait`); a loop that ran out of work is made ready again.
    void step(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
        if (io.run_one_for(wait) == 0) io.restart();
    }

    // Runs the loop until the coroutine finished.
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        std::optional<T> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
        while (!out) step();
        return std::move(*out);
    }
    void run(boost::asio::awaitable<void> a) {
        bool done = false;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                co_await std::move(a);
                done = true;
            },
            boost::asio::detached);
        while (!done) step();
    }
    void run_for(std::chrono::milliseconds d) { run(sleep_for(d)); }

    // Runs the loop until `ready` holds; false when `limit` passed first.
    template <class F>
    bool until(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            step();
        }
        return true;
    }

    boost::asio::io_context io;
};

}  // namespace orvane::testing
