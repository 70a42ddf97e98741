#include "lane.hpp"

namespace orvane::mesh::detail {

namespace asio = boost::asio;

Lanes::Lanes(asio::any_io_executor loop) : loop_(asio::require(loop, asio::execution::blocking.never)) {}

void Lanes::push(std::move_only_function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    schedule();
}

std::size_t Lanes::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Lanes::schedule() {
    if (scheduled_ || queue_.empty()) return;
    scheduled_ = true;
    // Run by the loop, or destroyed by it unrun when it goes first: what waits goes with it.
    struct Drain {
        std::shared_ptr<Lanes> lanes;
        bool ran = false;
        Drain(std::shared_ptr<Lanes> l) : lanes(std::move(l)) {}
        Drain(Drain&& o) noexcept : lanes(std::move(o.lanes)), ran(o.ran) {}
        ~Drain() {
            if (!lanes || ran) return;
            std::deque<std::move_only_function<void()>> dropped;
            std::lock_guard lock(lanes->mutex_);
            dropped.swap(lanes->queue_);
            lanes->scheduled_ = false;
        }
        void operator()() {
            ran = true;
            lanes->drain();
        }
    };
    asio::post(loop_, Drain(shared_from_this()));
}

void Lanes::drain() {
    const auto until = std::chrono::steady_clock::now() + kSlice;
    std::unique_lock lock(mutex_);
    scheduled_ = false;
    while (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
        if (std::chrono::steady_clock::now() >= until) break;
    }
    schedule();
}

}  // namespace orvane::mesh::detail
