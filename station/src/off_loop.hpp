#pragma once
// Blocking work of the station's own tasks on the blocking pool, which tests may leave out.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "base/blocking.hpp"

namespace orvane::station {

// `f` on the pool, or on the caller's thread when there is none (tests).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_loop(boost::asio::thread_pool* pool, F f) {
    if (!pool) co_return f();
    co_return co_await offload(*pool, std::move(f));
}

}  // namespace orvane::station
