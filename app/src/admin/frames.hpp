#pragma once
// The frames of the admin event streams and the queues that hold them for each stream's writer.
// A frame's bytes are one immutable buffer, shared by every stream it goes to and by the writers
// that send it. What the streams hold is bounded three ways: per stream (its unread frames, as
// counted and as bytes), per member and across the station (the bytes of the distinct frames
// their streams hold, unread or being written).
//
// Invariants:
// 1. A frame's bytes never change once made.
// 2. A stream holds a frame from its put until its writer lets it go: while it waits in the
//    queue (unread), then while the writer has it (taken by `next_shared` and not yet dropped).
//    A frame taken by `next` is copied and let go at once.
// 3. The member and station budgets count each buffer once, however many streams of their scope
//    hold it, for as long as one does.
// 4. Putting a frame never waits. A put that would pass the stream's own bounds ends that stream.
//    One that would pass its member's or the station's budget first ends the streams of that
//    scope that hold the most unread bytes (the putter too, when it holds the most) until it
//    fits; when ending them could not make room, the putter ends. An ended stream's queue closes,
//    drops what it held unread, and logs "event stream ended: client too slow" once.
// 5. One mutex (the budget's) guards every queue of the budget and every count: puts, takes and
//    ends come from the loop and from writers on any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin/request.hpp"

namespace orvane::admin::events {

// A stream's own bounds on its unread frames.
inline constexpr std::size_t kMaxFrames = 8192;
inline constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
// The bytes a member's streams may hold together: one stream at its own bound with a frame as
// large as a replayed timeline being written, and as much again for the member's other streams.
inline constexpr std::size_t kMemberBytes = 128 * 1024 * 1024;
// The bytes every stream of the station may hold together: two members at their budget. A
// developer's machine keeps this much for clients that read slowly, and no more.
inline constexpr std::size_t kStationBytes = 256 * 1024 * 1024;

// One frame's bytes, shared by every stream it goes to.
using Frame = std::shared_ptr<const std::string>;
// "event: {name}\ndata: {compact JSON}\n\n".
Frame frame(std::string_view name, const boost::json::value& data);
// The same with the data already written as compact JSON.
Frame frame_of_text(std::string_view name, std::string_view json);

namespace detail {
struct FrameState;
struct BudgetState;
}  // namespace detail

class FrameSender;

// What a budget allows: the bytes of a member's streams, and of all streams.
struct FrameLimits {
    std::size_t member = kMemberBytes;
    std::size_t station = kStationBytes;
};

// The budgets of a set of streams (a station's): made once, handed to every queue.
class FrameBudget {
public:
    using Limits = FrameLimits;
    static std::shared_ptr<FrameBudget> create(Limits limits = {});

    // The bytes the member's streams hold, and all streams; what tests and benchmarks look at.
    std::size_t held(std::string_view member) const;
    std::size_t held() const;

private:
    friend class FrameSender;
    friend std::pair<FrameSender, std::shared_ptr<FrameSource>> frame_queue(const boost::asio::any_io_executor& ex,
                                                                            std::string viewer,
                                                                            std::shared_ptr<FrameBudget> budget);
    explicit FrameBudget(Limits limits);
    std::shared_ptr<detail::BudgetState> state_;
};

// The sending end of one stream's frame queue; copies count as senders. The stream ends once
// every sender is gone and every frame was taken, or at once when the queue was ended for
// holding too much.
class FrameSender {
public:
    FrameSender() = default;
    FrameSender(const FrameSender& o);
    FrameSender(FrameSender&& o) noexcept : state_(std::move(o.state_)) {}
    FrameSender& operator=(FrameSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~FrameSender();

    // Puts the frame; false when the queue is closed: its stream has gone, or it was ended for
    // holding too much by this put or before.
    bool put(Frame frame) const;
    bool closed() const;
    // Runs `f` once, on the thread that lets the stream go, when the stream goes (its reader
    // dropped it, mostly because its connection failed), so that its client can leave at once
    // rather than at the next send. A stream gone already runs it here.
    void when_gone(std::function<void()> f) const;

private:
    friend std::pair<FrameSender, std::shared_ptr<FrameSource>> frame_queue(const boost::asio::any_io_executor& ex,
                                                                            std::string viewer,
                                                                            std::shared_ptr<FrameBudget> budget);
    explicit FrameSender(std::shared_ptr<detail::FrameState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::FrameState> state_;
};

// A new queue of the member `viewer` (who also names the stream in the log line of its end) under
// `budget`, and the stream body that yields its frames one by one, waiting on `ex`.
std::pair<FrameSender, std::shared_ptr<FrameSource>> frame_queue(const boost::asio::any_io_executor& ex,
                                                                 std::string viewer,
                                                                 std::shared_ptr<FrameBudget> budget = FrameBudget::create());

}  // namespace orvane::admin::events
