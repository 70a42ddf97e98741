#include "base/backoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace asio = boost::asio;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_with(Sleep sleep, std::chrono::milliseconds wait) {
    if (sleep) {
        // Named: see base/gcc12_await.hpp.
        auto op = sleep(wait);
        co_await std::move(op);
    } else {
        co_await timer_sleep(wait);
    }
}

}  // namespace orvane
