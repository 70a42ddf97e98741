#pragma once
// asio's experimental channels, made safe to signal while their context is being torn down.
//
// When an io_context is destroyed, the channel service abandons each channel's waiting receive but
// leaves the channel marked as having a receiver; a try_send after that completes a receive that is
// gone (a null dereference). The teardown itself sends: destroying an abandoned coroutine runs its
// destructors, and a destructor that wakes a waiter (a watched value that closes, a lock that is
// released) sends to a channel whose receive was abandoned a moment before. A context shuts its
// services down newest first, so a marker service made after the channel service learns of the
// shutdown before any receive is abandoned; from then on signals are dropped, as nobody is left to
// take them. The context's own thread destroys it, so the mark is never raced by that thread's
// sends; other threads must have stopped signalling a context before it is destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace orvane {

namespace live_channel_detail {

// One per context and channel kind; made right after the context's first such channel.
template <class Channel>
class TeardownMark : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit TeardownMark(boost::asio::execution_context& context) : service(context) {}

    // Shared with the channels: a channel may outlive its context's services.
    const std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);

private:
    void shutdown() override { down->store(true, std::memory_order_release); }
};

}  // namespace live_channel_detail

// A channel of `void(error_code)` that carries bare wake-ups, with `signal()` in place of try_send.
template <class Channel>
class LiveChannel : public Channel {
public:
    LiveChannel(const boost::asio::any_io_executor& ex, std::size_t capacity)
        : Channel(ex, capacity),
          down_(boost::asio::use_service<live_channel_detail::TeardownMark<Channel>>(
                    boost::asio::query(ex, boost::asio::execution::context))
                    .down) {}

    // Leaves a wake-up (false when the channel is full or its context is going away).
    bool signal() { return !down_->load(std::memory_order_acquire) && this->try_send(boost::system::error_code{}); }

private:
    std::shared_ptr<std::atomic<bool>> down_;
};

}  // namespace orvane
