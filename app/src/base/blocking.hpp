#pragma once
// Runs blocking work (file scans, fsyncs, SQLite, curl) on the blocking pool and resumes the
// caller on its own executor, so that the event loop never waits on it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace orvane {

// Not a coroutine itself: the callable moves straight into the spawned task, which owns it
// until it has run (GCC 12 mishandles callables passed by value into coroutine frames).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
}

}  // namespace orvane
