#pragma once
// A lane of a loop's work that gives way to the rest of the loop: the handlers of a lane's
// executor wait in a queue of the loop's own, from which the loop takes one per turn of its
// queue, so that any amount of lane work delays the loop's other work by at most one lane
// handler at a time. Once the lane is opened, its handlers run as the loop's own. A stranger's
// connection runs in a lane until it is admitted: however many strangers knock, a member's
// request waits for at most one step of theirs between its own steps.
//
// Invariants:
// 1. A lane's handlers run on the loop's thread, inside the loop's run: lane work and loop work
//    never run at once, so a lane needs no lock beyond what the loop's work needs.
// 2. Every lane of a loop shares one waiting queue, taken in order; while it is not empty, one
//    taker waits in the loop's queue, and it takes one handler each time it runs.
// 3. Opening is one-way and may happen from the loop only; a handler already waiting in the
//    queue still runs from there.
// 4. When the loop's context shuts down, handlers still waiting are destroyed without running,
//    as the loop destroys its own.
// 5. Inside a lane's handler, work dispatched to a lane (blocking.possibly: a completion that
//    may run at once) runs at once, as the loop runs work dispatched inside its own handlers.
//    Asio relies on that: a coroutine's cancellation is handed on by a dispatch that points into
//    state its sender may free as soon as the dispatch returns.
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvane {

namespace lane_detail {

// The waiting queue of one loop, kept as a service of the loop's context.
class Queue : public boost::asio::execution_context::service {
public:
    using key_type = Queue;
    static inline boost::asio::execution_context::id id;

    explicit Queue(boost::asio::execution_context& context);
    ~Queue() override;

    // Queues `f` and makes sure a taker waits in the loop. Any thread.
    template <class F>
    void post(F&& f) {
        if (stopped_.load(std::memory_order_acquire)) return;
        boost::asio::require(waiting_->get_executor(), boost::asio::execution::blocking.never)
            .execute(std::forward<F>(f));
        wake();
    }
    boost::asio::io_context& loop() const { return loop_; }
    // Whether a lane's handler runs on this thread now.
    bool running_here() const { return waiting_ && waiting_->get_executor().running_in_this_thread(); }

private:
    void shutdown() override;
    void wake();
    void take();

    boost::asio::io_context& loop_;
    // Never run on its own: the loop's taker polls one handler at a time out of it.
    mutable std::optional<boost::asio::io_context> waiting_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
    std::atomic<bool> taker_{false};
    std::atomic<bool> stopped_{false};
};

struct State {
    explicit State(Queue& q) : queue(q) {}
    Queue& queue;
    std::atomic<bool> open{false};
    std::atomic<std::uint32_t> refs{0};
};

}  // namespace lane_detail

// An executor of a lane. Small enough to live inside an any_io_executor without an allocation.
class LaneExecutor {
public:
    LaneExecutor(const LaneExecutor& o) noexcept : state_(o.state_), bits_(o.bits_) { hold(); }
    LaneExecutor(LaneExecutor&& o) noexcept : state_(std::exchange(o.state_, nullptr)), bits_(o.bits_) {}
    LaneExecutor& operator=(LaneExecutor o) noexcept {
        std::swap(state_, o.state_);
        std::swap(bits_, o.bits_);
        return *this;
    }
    ~LaneExecutor() { release(); }

    template <class F>
    void execute(F&& f) const {
        if (state_->open.load(std::memory_order_acquire)) {
            auto loop = state_->queue.loop().get_executor();
            if (bits_ & kNever) boost::asio::require(loop, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
            else loop.execute(std::forward<F>(f));
            return;
        }
        if (!(bits_ & kNever) && state_->queue.running_here()) {
            std::decay_t<F> run(std::forward<F>(f));
            run();
            return;
        }
        state_->queue.post(std::forward<F>(f));
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return state_->queue.loop();
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (bits_ & kNever) return boost::asio::execution::blocking.never;
        return boost::asio::execution::blocking.possibly;
    }
    boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) const noexcept {
        if (bits_ & kTracked) return boost::asio::execution::outstanding_work.tracked;
        return boost::asio::execution::outstanding_work.untracked;
    }
    LaneExecutor require(boost::asio::execution::blocking_t::never_t) const { return with(bits_ | kNever); }
    LaneExecutor require(boost::asio::execution::blocking_t::possibly_t) const { return with(bits_ & ~kNever); }
    LaneExecutor require(boost::asio::execution::outstanding_work_t::tracked_t) const { return with(bits_ | kTracked); }
    LaneExecutor require(boost::asio::execution::outstanding_work_t::untracked_t) const {
        return with(bits_ & ~kTracked);
    }

    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.state_ == b.state_ && a.bits_ == b.bits_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

private:
    friend class Lane;
    static constexpr std::uint8_t kNever = 1, kTracked = 2;
    LaneExecutor(lane_detail::State* s, std::uint8_t bits) noexcept : state_(s), bits_(bits) { hold(); }
    LaneExecutor with(std::uint8_t bits) const { return LaneExecutor(state_, bits); }
    void hold() const noexcept;
    void release() noexcept;

    lane_detail::State* state_;
    std::uint8_t bits_;
};

// One lane on a loop. Copies share the lane.
class Lane {
public:
    // A lane of `loop`'s context when it is an io_context; none otherwise (work then runs on
    // `loop` as it is).
    static std::optional<Lane> on(const boost::asio::any_io_executor& loop);

    // The executor of the lane's handlers.
    boost::asio::any_io_executor executor() const { return executor_; }
    // From now on the lane's handlers run as the loop's own. Loop only.
    void open() const { executor_.state_->open.store(true, std::memory_order_release); }
    bool is_open() const { return executor_.state_->open.load(std::memory_order_acquire); }

private:
    explicit Lane(LaneExecutor e) : executor_(std::move(e)) {}
    LaneExecutor executor_;
};

}  // namespace orvane
