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

}  // namespace orvane::bench
