#include "base/lane.hpp"

#include <boost/asio/post.hpp>

namespace orvane {

namespace asio = boost::asio;

namespace lane_detail {

Queue::Queue(asio::execution_context& context)
    : asio::execution_context::service(context), loop_(static_cast<asio::io_context&>(context)) {
    waiting_.emplace(1);
    keep_.emplace(waiting_->get_executor());
}

Queue::~Queue() = default;

void Queue::shutdown() {
    stopped_.store(true, std::memory_order_release);
    keep_.reset();
    // Destroys what still waits, as the loop destroys its own queue.
    waiting_.reset();
}

void Queue::wake() {
    if (taker_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(loop_, [this] { take(); });
}

void Queue::take() {
    // Cleared before the look: a handler queued from another thread after the look finds no taker
    // and posts one.
    taker_.store(false, std::memory_order_release);
    if (stopped_.load(std::memory_order_acquire) || !waiting_) return;
    if (waiting_->poll_one() > 0) wake();
}

}  // namespace lane_detail

void LaneExecutor::hold() const noexcept {
    if (!state_) return;
    state_->refs.fetch_add(1, std::memory_order_relaxed);
    if (bits_ & kTracked) state_->queue.loop().get_executor().on_work_started();
}

void LaneExecutor::release() noexcept {
    if (!state_) return;
    if (bits_ & kTracked) state_->queue.loop().get_executor().on_work_finished();
    if (state_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state_;
    state_ = nullptr;
}

std::optional<Lane> Lane::on(const asio::any_io_executor& loop) {
    // A lane's queue is polled from inside the loop's run, which only an io_context's loop allows.
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    asio::io_context* context = nullptr;
    if (const auto* e = loop.target<asio::io_context::executor_type>()) context = &e->context();
    else if (const auto* t = loop.target<Tracked>()) context = &t->context();
    if (!context) return std::nullopt;
    auto& queue = asio::use_service<lane_detail::Queue>(*context);
    return Lane(LaneExecutor(new lane_detail::State(queue), 0));
}

}  // namespace orvane
