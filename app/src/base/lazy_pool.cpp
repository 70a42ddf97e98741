#include "base/lazy_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <latch>

namespace orvane {

LazyPool::LazyPool(std::size_t threads, void (*on_thread_start)()) : threads_(threads), on_thread_start_(on_thread_start) {}

LazyPool::~LazyPool() {
    std::unique_ptr<boost::asio::thread_pool> pool;
    {
        std::lock_guard lock(mutex_);
        pool = std::move(pool_);
    }
    // Stops and joins it, outside the lock: a job that is still running may ask for the pool.
    pool.reset();
}

boost::asio::thread_pool& LazyPool::get() {
    if (auto* made = made_.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(mutex_);
    if (!pool_) {
        pool_ = std::make_unique<boost::asio::thread_pool>(stopped_ ? 0 : threads_);
        if (stopped_) pool_->stop();
        if (on_thread_start_ && !stopped_ && threads_ > 0) {
            // One job on each thread, each waiting until all have begun, so that no thread takes
            // two. The latch is shared: a thread may still be leaving its wait when this returns.
            auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads_));
            for (std::size_t i = 0; i < threads_; ++i)
                boost::asio::post(*pool_, [started, start = on_thread_start_] {
                    start();
                    started->arrive_and_wait();
                });
            started->wait();
        }
        made_.store(pool_.get(), std::memory_order_release);
    }
    return *pool_;
}

void LazyPool::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (pool_) pool_->stop();
}

boost::asio::thread_pool& PoolRef::get() const { return lazy_ ? lazy_->get() : *running_; }

}  // namespace orvane
