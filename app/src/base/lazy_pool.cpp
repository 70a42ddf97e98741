#include "base/lazy_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace orvane {

LazyPool::LazyPool(std::size_t threads) : threads_(threads) {}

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
