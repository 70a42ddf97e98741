#include "base/steady_time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace {

boost::asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

SteadyTime SteadyTime::real() {
    return SteadyTime{[] { return std::chrono::steady_clock::now(); }, sleep_on_timer};
}

}  // namespace orvane
