#pragma once
// A one-shot channel: one value from one sender to one receiver. A sender that ends without sending
// closes the channel, and the receiver learns it; a send after the receiver has gone reports false.
// Safe to use from any thread; the receiver waits on its own executor.
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"

namespace orvane::oneshot {

// The sender ended without sending.
struct Closed {};

template <class T>
class Receiver;

namespace detail {
// `senders` falls to 0 once the value is sent or the sender has ended.
template <class T>
struct State : channel::Core {
    using Core::Core;
    std::optional<T> value;
    void drop() { value.reset(); }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            finish();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }

    // Hands the value over; false (and the value dropped) when the receiver is gone or a value was sent.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::exchange(state_, nullptr);
        std::lock_guard lk(state->mu);
        state->senders = 0;
        if (state->receiver_gone) return false;
        state->value = std::move(value);
        state->wakeup.wake();
        return true;
    }

    // True once the receiver has gone (nobody would see a value).
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lk(state_->mu);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(const boost::asio::any_io_executor& ex);
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    void finish() {
        if (!state_) return;
        auto state = std::exchange(state_, nullptr);
        std::lock_guard lk(state->mu);
        state->senders = 0;
        state->wakeup.wake();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    // The value when it has arrived, Closed when the sender ended without one, none while waiting.
    std::optional<std::expected<T, Closed>> try_recv() {
        std::lock_guard lk(state_->mu);
        if (state_->value) {
            auto v = std::move(*state_->value);
            state_->value.reset();
            state_->senders = 0;
            return std::expected<T, Closed>(std::move(v));
        }
        if (state_->senders == 0) return std::unexpected(Closed{});
        return std::nullopt;
    }

    // Waits for the value (cancellable through the awaiting operation). Call it once.
    boost::asio::awaitable<std::expected<T, Closed>> recv() {
        for (;;) {
            if (auto got = try_recv()) co_return std::move(*got);
            co_await state_->wakeup.wait();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(const boost::asio::any_io_executor& ex);
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    channel::ReceiverEnd<detail::State<T>> state_;
};

// A connected sender and receiver; the receiver waits on `ex`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const boost::asio::any_io_executor& ex) {
    auto state = std::make_shared<detail::State<T>>(ex);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::oneshot
