#pragma once
// Runs one coroutine to its end on a benchmark's event loop, while whatever else lives on the
// loop (timers, background tasks) runs beside it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace orvane::bench {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
    while (!out)
        if (io.run_one() == 0) io.restart();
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
    while (!done)
        if (io.run_one() == 0) io.restart();
}

}  // namespace orvane::bench
