#pragma once
// The back lane of an endpoint's loop: the work of accepted connections that are not admitted yet
// (their handshake's steps on the loop, their drivers, their application's wait for a credential)
// runs on the loop's thread as everything else does, but through a queue of its own that gets at
// most `kSlice` of the loop at a time and then waits behind whatever else the loop has queued
// meanwhile. A stranger's flood then costs a member's request at most one slice for each of its
// steps on the loop, however many strangers there are; an idle loop gives the back lane all of
// its time.
//
// A connection's coroutines run on its LaneExecutor for their whole lives; once the connection is
// admitted its Lane is lifted, and from then on its work goes to the loop directly.
//
// Invariants:
// 1. The queue is drained on the loop's thread only; it is filled there and by threads that post
//    work back to the loop (a handshake step's end), under `mutex_`, as are `scheduled_` and the
//    drain's post. Work runs outside the lock.
// 2. While the queue holds work, a drain is posted to the loop; a drain runs queued work in order
//    until the queue is empty or its slice is spent. A drain destroyed unrun (the loop went first)
//    destroys what waits, as the loop does with its own handlers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace orvane::mesh::detail {

// The most of the loop's time one drain of the back lane takes before it lets the rest run.
inline constexpr std::chrono::microseconds kSlice{100};

class Lanes : public std::enable_shared_from_this<Lanes> {
public:
    explicit Lanes(boost::asio::any_io_executor loop);
    // Queues `work` behind the back lane's earlier work.
    void push(std::move_only_function<void()> work);
    std::size_t waiting() const;

private:
    // Under `mutex_`.
    void schedule();
    void drain();

    const boost::asio::any_io_executor loop_;
    mutable std::mutex mutex_;
    std::deque<std::move_only_function<void()>> queue_;
    bool scheduled_ = false;
};

// Whether a connection's work still goes through the back lane: lifted on the loop, read also by
// the threads that post work back to it.
struct Lane {
    std::atomic<bool> back{true};
};

// An executor on the loop that sends its work through the back lane while its Lane says so.
class LaneExecutor {
public:
    LaneExecutor(boost::asio::any_io_executor inner, std::shared_ptr<Lanes> lanes, std::shared_ptr<Lane> lane)
        : inner_(std::move(inner)), lanes_(std::move(lanes)), lane_(std::move(lane)) {}

    template <class Property>
    auto query(const Property& p) const noexcept
        -> std::enable_if_t<boost::asio::can_query<const boost::asio::any_io_executor&, Property>::value,
                            typename boost::asio::query_result<const boost::asio::any_io_executor&, Property>::type> {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> std::enable_if_t<boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value, LaneExecutor> {
        return LaneExecutor(boost::asio::require(inner_, p), lanes_, lane_);
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> std::enable_if_t<boost::asio::can_prefer<const boost::asio::any_io_executor&, Property>::value, LaneExecutor> {
        return LaneExecutor(boost::asio::prefer(inner_, p), lanes_, lane_);
    }

    template <class F>
    void execute(F&& f) const {
        if (lane_->back) lanes_->push(std::move_only_function<void()>(std::forward<F>(f)));
        else inner_.execute(std::forward<F>(f));
    }

    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.lane_ == b.lane_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<Lanes> lanes_;
    std::shared_ptr<Lane> lane_;
};

}  // namespace orvane::mesh::detail
