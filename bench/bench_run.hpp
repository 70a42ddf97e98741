#pragma once
// Runs an awaitable to its end on a loop the benchmark drives.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace orvane::bench {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return done.get();
}

}  // namespace orvane::bench
