#pragma once
// A watched value: one or more senders, any number of receivers that wait for changes.
// Used on the station's single event loop, so it takes no locks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;

    void wake() {
        auto waiting = std::exchange(waiters, {});
        for (auto& w : waiting)
            if (auto t = w.lock()) t->cancel();
    }
};
}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>()) {
        state_->value = std::move(initial);
        state_->senders = 1;
    }
    WatchSender(const WatchSender& o) : state_(o.state_) { ++state_->senders; }
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
    ~WatchSender() {
        if (state_ && --state_->senders == 0) state_->wake();
    }

    // Stores the value and wakes every receiver.
    void send(T value) {
        state_->value = std::move(value);
        ++state_->version;
        state_->wake();
    }
    // Changes the value in place; wakes receivers when `f` answers true.
    template <class F>
    void send_if_modified(F&& f) {
        if (f(state_->value)) {
            ++state_->version;
            state_->wake();
        }
    }
    const T& borrow() const { return state_->value; }
    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    const T& borrow() const { return state_->value; }
    // The value, marked as seen.
    const T& borrow_and_update() {
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const { return state_->version != seen_; }
    bool closed() const { return state_->senders == 0; }

    // Waits for a value not yet seen; answers false when every sender is gone (and nothing new
    // is left). Does not mark the value as seen.
    boost::asio::awaitable<bool> changed() {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            if (state_->version != seen_) co_return true;
            if (state_->senders == 0) co_return false;
            auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
            state_->waiters.push_back(timer);
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
        }
    }

private:
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)), seen_(state_->version) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

}  // namespace orvane
