#pragma once
// Runs blocking work (file scans, fsyncs, SQLite, curl) on the blocking pool and resumes the
// caller on its own executor, so that the event loop never waits on it.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvane {

namespace detail {

// How the pool's answer reaches the waiting caller: the work's error, if it threw, then its value.
template <class R>
struct Finished {
    using type = void(std::exception_ptr, R);
};
template <>
struct Finished<void> {
    using type = void(std::exception_ptr);
};

// Runs the work on the pool, then resumes the caller's handler on the caller's executor. A plain
// post each way: a coroutine on the pool (as `co_spawn` makes) costs a frame, a thread of its own
// and several executor copies per call, which an agent's every listing paid.
struct OnPool {
    boost::asio::thread_pool* pool;

    template <class Handler, class F>
    void operator()(Handler handler, F f) const {
        using R = std::invoke_result_t<F&>;
        // Keeps the caller's loop running while the work is away, as a spawned task would.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(*pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<R>) {
                try {
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
                boost::asio::post(work.get_executor(),
                                  [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            } else {
                std::optional<R> value;
                try {
                    value.emplace(f());
                } catch (...) {
                    error = std::current_exception();
                }
                boost::asio::post(work.get_executor(), [handler = std::move(handler), error,
                                                        value = std::move(value)]() mutable {
                    if (value) std::move(handler)(nullptr, std::move(*value));
                    else std::move(handler)(error, R());
                });
            }
        });
    }
};

template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> op) {
    auto value = co_await std::move(op);
    co_return std::move(*value);
}

}  // namespace detail

// Not a coroutine itself: the callable moves straight into the pool's job, which owns it until
// it has run (a closure passed by value into a coroutine: see base/gcc12_await.hpp). The work
// takes no cancellation: blocking work cannot be cut short, and a stop told to the caller would
// reach the work from the loop's thread while it runs on the pool's. A caller told to stop waits
// for the work, then stops at its next wait. What the work throws is thrown to the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename detail::Finished<R>::type>(
            detail::OnPool{&pool}, boost::asio::use_awaitable, std::move(f));
    } else {
        // The handler's value must be made even when the work threw: carried as an optional.
        auto boxed = [f = std::move(f)]() mutable { return std::optional<R>(f()); };
        return detail::unwrap<R>(
            boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                        typename detail::Finished<std::optional<R>>::type>(
                detail::OnPool{&pool}, boost::asio::use_awaitable, std::move(boxed)));
    }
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
