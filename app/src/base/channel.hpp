#pragma once
// What the station's channels (base/oneshot.hpp, base/queue.hpp, base/broadcast.hpp) are built
// from: a receiver's wake-up and the state that one receiver shares with its senders.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/live_channel.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::channel {

// A one-slot wake-up on the receiver's executor: wake-ups that come while the receiver is busy
// fold into one. Safe to wake from any thread.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& ex) : signal_(ex, 1) {}

    void wake() { signal_.signal(); }
    // Waits for the next wake-up (cancellable through the awaiting operation). A receiver checks its
    // channel under the lock first, and waits only when there was nothing to take.
    boost::asio::awaitable<void> wait() { return signal_.async_receive(boost::asio::use_awaitable); }

private:
    LiveChannel<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> signal_;
};

// The state that one receiver shares with its senders: each channel adds what it holds. Every
// member but `wakeup` is guarded by `mu`.
struct Core {
    explicit Core(const boost::asio::any_io_executor& ex) : wakeup(ex) {}

    std::mutex mu;
    Wakeup wakeup;
    // Senders still there; the channel is closed at 0 (and the receiver woken to learn it).
    std::size_t senders = 1;
    // Set when the receiver has gone: senders drop what they would send.
    bool receiver_gone = false;
};

// The receiver's hold on a channel's state. It moves but does not copy, and when it lets go it
// leaves the channel: the receiver is marked gone and what the channel holds is dropped
// (`State::drop()`, called under the lock), so that senders stop keeping values for nobody.
template <class State>
class ReceiverEnd {
public:
    explicit ReceiverEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ReceiverEnd(ReceiverEnd&& o) noexcept = default;
    ReceiverEnd& operator=(ReceiverEnd&& o) noexcept {
        if (this != &o) {
            leave();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ReceiverEnd(const ReceiverEnd&) = delete;
    ReceiverEnd& operator=(const ReceiverEnd&) = delete;
    ~ReceiverEnd() { leave(); }

    State* operator->() const { return state_.get(); }

private:
    void leave() {
        if (!state_) return;
        std::lock_guard lk(state_->mu);
        state_->receiver_gone = true;
        state_->drop();
    }

    std::shared_ptr<State> state_;
};

}  // namespace orvane::channel
