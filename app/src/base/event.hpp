#pragma once
// A wake-up for coroutines on one thread: wait() suspends until the next notify(), and the waiter
// then looks again at what it waits for. A cancelled waiter leaves with the cancellation's
// exception, like any other wait on the loop. Not for use across threads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/live_channel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvane {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    boost::asio::awaitable<void> wait() {
        // Room for one wake-up, so that a notify() before the receive starts is not lost.
        Slot slot(co_await boost::asio::this_coro::executor, 1);
        waiters_.push_back(&slot);
        struct Leave {
            std::vector<Slot*>& list;
            Slot* me;
            ~Leave() { std::erase(list, me); }
        } leave{waiters_, &slot};
        co_await slot.async_receive(boost::asio::use_awaitable);
    }

    // Wakes every coroutine waiting now.
    void notify() {
        for (auto* w : std::exchange(waiters_, {})) w->signal();
    }

private:
    using Slot = LiveChannel<boost::asio::experimental::channel<void(boost::system::error_code)>>;
    std::vector<Slot*> waiters_;
};

}  // namespace orvane
