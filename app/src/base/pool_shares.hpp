#pragma once
// Shares of the blocking pool by kind of work: at most `each` jobs of one kind are on the pool at
// once (queued there or running); the others wait their turn on the loop, outside the pool's
// queue. So a burst of one kind (members' views, uploads, session files) can never take every
// thread, and a store write asked for meanwhile waits behind at most one job of each kind.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"

namespace orvane {

class PoolShares {
public:
    enum class Kind { views, files, session_files };

    // `each` at least 1.
    PoolShares(const boost::asio::any_io_executor& executor, std::size_t each) {
        for (auto& share : shares_) share = std::make_unique<AsyncMutex>(executor, each == 0 ? 1 : each);
    }

    AsyncMutex& of(Kind kind) { return *shares_.at(static_cast<std::size_t>(kind)); }

private:
    std::array<std::unique_ptr<AsyncMutex>, 3> shares_;
};

// `offload` once the kind's share has room; at once without shares (a component built without
// them, as a bare test builds it).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_share(PoolShares* shares, PoolShares::Kind kind,
                                                               boost::asio::thread_pool& pool, F f) {
    AsyncMutex::Guard turn;
    if (shares) {
        // Named: see base/gcc12_await.hpp.
        auto taking = shares->of(kind).lock();
        turn = co_await std::move(taking);
    }
    auto op = offload(pool, std::move(f));
    co_return co_await std::move(op);
}

// The same, or the work run here when there is no pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_share_or_here(PoolShares* shares, PoolShares::Kind kind,
                                                                       boost::asio::thread_pool* pool, F f) {
    if (!pool) co_return f();
    auto op = offload_share(shares, kind, *pool, std::move(f));
    co_return co_await std::move(op);
}

}  // namespace orvane
