#pragma once
// Runs a coroutine to its end on a fresh event loop (tests only).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace orvane::testing {

// `make` receives the io_context and answers the awaitable to run. Throws when it fails or
// does not finish within the limit.
template <class Make>
void run_async(Make&& make, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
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

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace orvane::testing
