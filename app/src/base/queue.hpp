#pragma once
// An unbounded queue from any number of senders to one receiver. Sending never blocks and never
// fails: a value sent after the receiver has gone is dropped. The queue closes when every sender
// is gone; the receiver still gets what was sent before. Safe to use from any thread; the receiver
// waits on its own executor.
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"

namespace orvane::queue {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct State : channel::Core {
    using Core::Core;
    std::deque<T> items;
    void drop() { items.clear(); }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lk(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        std::lock_guard lk(state_->mu);
        if (--state_->senders == 0) state_->wakeup.wake();
    }

    void send(T value) const {
        if (!state_) return;
        std::lock_guard lk(state_->mu);
        if (state_->receiver_gone) return;
        state_->items.push_back(std::move(value));
        state_->wakeup.wake();
    }

    // True once the receiver has gone (nobody would see a value).
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lk(state_->mu);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(const boost::asio::any_io_executor& ex);
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    // The next value, or nothing once every sender is gone and every value was taken.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                std::lock_guard lk(state_->mu);
                if (!state_->items.empty()) {
                    T v = std::move(state_->items.front());
                    state_->items.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (state_->senders == 0) co_return std::nullopt;
            }
            co_await state_->wakeup.wait();
        }
    }

    // The next value when one is waiting.
    std::optional<T> try_recv() {
        std::lock_guard lk(state_->mu);
        if (state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }

    // Every value waiting, in order, taken in one step: the queue's storage changes hands, so
    // the cost does not grow with how many wait (a burst of thousands is taken as cheaply as one).
    std::deque<T> take_all() {
        std::deque<T> out;
        std::lock_guard lk(state_->mu);
        out.swap(state_->items);
        return out;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(const boost::asio::any_io_executor& ex);
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    channel::ReceiverEnd<detail::State<T>> state_;
};

// A connected sender and receiver; the receiver waits on `ex`. Copy the sender for more senders.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const boost::asio::any_io_executor& ex) {
    auto state = std::make_shared<detail::State<T>>(ex);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::queue
