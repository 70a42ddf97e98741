#pragma once
// Runs blocking work (file scans, fsyncs, SQLite, curl) on the blocking pool and resumes the
// caller on its own executor, so that the event loop never waits on it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace orvane {

// Not a coroutine itself: the callable moves straight into the spawned task, which owns it
// until it has run (a closure passed by value into a coroutine: see base/gcc12_await.hpp).
// The pool's task takes no cancellation: blocking work cannot be cut short, and a stop told to
// the caller would reach the task from the loop's thread while it runs on the pool's. A caller
// told to stop waits for the work, then stops at its next wait.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// `offload` on the pool, or the work run here when there is none (a component built without one,
// as a bare test builds it).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_or_here(boost::asio::thread_pool* pool, F f) {
    if (!pool) co_return f();
    // Named: see base/gcc12_await.hpp.
    auto op = offload(*pool, std::move(f));
    co_return co_await std::move(op);
}

// Destroys `value` on the pool, or here when there is none. Thousands of small blocks freed on
// the loop hold it for milliseconds, most of it the allocator tidying them.
template <class T>
void free_off_loop(boost::asio::thread_pool* pool, T value) {
    if (!pool) return;
    boost::asio::post(*pool, [value = std::move(value)]() mutable { [[maybe_unused]] T gone = std::move(value); });
}

}  // namespace orvane
