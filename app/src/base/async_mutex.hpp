#pragma once
// A mutual-exclusion lock held across waits: lock() waits without blocking the thread, waiters are
// served in the order they asked, and a cancelled wait gives up its place. The lock is a token in a
// channel of capacity one: taking the token locks, putting it back unlocks (or hands it to the next
// waiter directly). Made with several tokens, as many may hold it at once (a counting semaphore).
// Safe to use from any thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/live_channel.hpp"

#include <cstddef>
#include <utility>

namespace orvane {

class AsyncMutex {
    using Token = LiveChannel<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>;

public:
    // Unlocks when it ends.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return owner_ != nullptr; }
        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_ = nullptr;
    };

    explicit AsyncMutex(const boost::asio::any_io_executor& ex, std::size_t holders = 1) : token_(ex, holders) {
        for (std::size_t i = 0; i < holders; ++i) release();
    }
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        co_await token_.async_receive(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    // The lock when it is free now; a guard that owns nothing otherwise.
    Guard try_lock() {
        bool got = false;
        token_.try_receive([&](boost::system::error_code) { got = true; });
        return got ? Guard(this) : Guard();
    }

private:
    void release() { token_.signal(); }

    Token token_;
};

}  // namespace orvane
