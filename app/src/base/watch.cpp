#include "base/watch.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/live_channel.hpp"

namespace orvane::watch::detail {

namespace asio = boost::asio;

// One wait's wake-up: a channel of one pending signal.
// signal() is safe from any thread; a full channel already holds a wake-up.
class Waiter {
public:
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    LiveChannel<asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel;
};

std::pair<std::shared_ptr<const void>, std::uint64_t> Shared::current() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
}

std::vector<std::shared_ptr<Waiter>> Shared::wake_list() {
    std::vector<std::shared_ptr<Waiter>> live;
    std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& w) {
        auto p = w.lock();
        if (p) live.push_back(std::move(p));
        return !p;
    });
    return live;
}

void Shared::publish(std::shared_ptr<const void> value) {
    std::vector<std::shared_ptr<Waiter>> wake;
    std::shared_ptr<const void> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(value_, std::move(value));
        ++version_;
        wake = wake_list();
    }
    for (auto& w : wake) w->channel.signal();
}

void Shared::close() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake = wake_list();
    }
    for (auto& w : wake) w->channel.signal();
}

asio::awaitable<bool> Shared::wait(std::uint64_t seen) {
    // The wake-up channel lives only as long as this wait, on the waiting coroutine's executor.
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        // Checked and registered under the lock: a publication after this point finds the
        // waiter and leaves a wake-up in its channel.
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return true;
        if (closed_) co_return false;
        std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
        waiters_.push_back(waiter);
    }
    for (;;) {
        co_await waiter->channel.async_receive(asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return true;
        if (closed_) co_return false;
    }
}

}  // namespace orvane::watch::detail
