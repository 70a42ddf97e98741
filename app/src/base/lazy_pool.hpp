#pragma once
// Threads for work that many stations never do (decoding posted images, strangers' TLS
// handshakes, relay probes, the cloud's signed posts): a LazyPool starts its threads with its
// first job, so that a station at rest does not keep them, their stacks and their heaps.
//
// Invariants:
// 1. The pool is made at most once, by the first get() (from any thread, under `mutex_`); once
//    made it stays until the LazyPool goes, which stops and joins it.
// 2. After stop(), the pool runs nothing more: a made one is stopped, and one first asked for
//    afterwards is made with no thread (its jobs never run, as on any stopped pool).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace orvane {

class LazyPool {
public:
    // `on_thread_start`, when given, runs once on each thread before the thread takes any job
    // (e.g. to lower the thread's priority); get() returns once every thread has run it.
    explicit LazyPool(std::size_t threads, void (*on_thread_start)() = nullptr);
    ~LazyPool();
    LazyPool(const LazyPool&) = delete;
    LazyPool& operator=(const LazyPool&) = delete;

    // The pool, its threads started by the first call.
    boost::asio::thread_pool& get();
    // Stops the pool, if made, and any made later; it is joined when the LazyPool goes.
    void stop();
    bool started() const { return made_.load(std::memory_order_acquire) != nullptr; }

private:
    const std::size_t threads_;
    void (*const on_thread_start_)();
    std::mutex mutex_;
    std::unique_ptr<boost::asio::thread_pool> pool_;  // guarded by mutex_
    bool stopped_ = false;                            // guarded by mutex_
    std::atomic<boost::asio::thread_pool*> made_{nullptr};
};

// Where one kind of blocking work runs: a pool already running, or a LazyPool. Either converts to
// it, so that a component takes both.
class PoolRef {
public:
    PoolRef() = default;
    PoolRef(std::nullptr_t) {}
    PoolRef(boost::asio::thread_pool* running) : running_(running) {}
    PoolRef(boost::asio::thread_pool& running) : running_(&running) {}
    PoolRef(LazyPool* lazy) : lazy_(lazy) {}

    explicit operator bool() const { return running_ != nullptr || lazy_ != nullptr; }
    // The pool; starts a LazyPool's threads. Only on a PoolRef that names one.
    boost::asio::thread_pool& get() const;

private:
    boost::asio::thread_pool* running_ = nullptr;
    LazyPool* lazy_ = nullptr;
};

}  // namespace orvane
