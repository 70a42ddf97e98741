#pragma once
// What the station's channels (base/oneshot.hpp, base/queue.hpp, base/broadcast.hpp) are built
// from: a receiver's wake-up and the state that one receiver shares with its senders.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>

namespace orvane::channel {

// A one-slot wake-up on the receiver's executor: wake-ups that come while the receiver is busy
// fold into one. Safe to wake from any thread.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& ex) : signal_(ex, 1) {}

    void wake() { signal_.try_send(boost::system::error_code{}); }
    // Waits for the next wake-up (cancellable through the awaiting operation). A receiver checks its
    // channel under the lock first, and waits only when there was nothing to take.
    boost::asio::awaitable<void> wait() { return signal_.async_receive(boost::asio::use_awaitable); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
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

}  // namespace orvane::channel
