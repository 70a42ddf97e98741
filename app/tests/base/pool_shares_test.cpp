// The blocking pool's shares by kind: a burst of one kind never takes every thread, so a job of
// another kind (a store write) gets a thread while the burst is held.
#include "base/pool_shares.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "asio_test.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;

class PoolSharesTest : public ::testing::Test, protected testing::Loop {
protected:
    void TearDown() override {
        released = true;
        pool.join();
    }

    // A job of `kind` that holds its thread until the test lets it go.
    void hold(PoolShares* shares, PoolShares::Kind kind) {
        auto job = [this] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            while (!released) std::this_thread::yield();
            --running;
        };
        asio::co_spawn(io, offload_share(shares, kind, pool, job), [this](std::exception_ptr) { ++ended; });
    }

    asio::thread_pool pool{2};
    std::atomic<bool> released{false};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    int ended = 0;
};

TEST_F(PoolSharesTest, ABurstOfOneKindLeavesAThreadForTheStore) {
    PoolShares shares(io.get_executor(), 1);
    for (int i = 0; i < 6; ++i) hold(&shares, PoolShares::Kind::views);
    ASSERT_TRUE(until([&] { return running == 1; }));
    // A store write meanwhile: a job of no share.
    bool written = false;
    asio::co_spawn(io, offload(pool, [] { return true; }), [&](std::exception_ptr, bool w) { written = w; });
    ASSERT_TRUE(until([&] { return written; }));
    EXPECT_EQ(running, 1) << "the views kept to their share while held";
    released = true;
    ASSERT_TRUE(until([&] { return ended == 6; }));
    EXPECT_EQ(most, 1);
}

// Without shares (a bare component) every job goes to the pool at once.
TEST_F(PoolSharesTest, WithoutSharesABurstTakesEveryThread) {
    for (int i = 0; i < 3; ++i) hold(nullptr, PoolShares::Kind::views);
    ASSERT_TRUE(until([&] { return running == 2; }));
    released = true;
    ASSERT_TRUE(until([&] { return ended == 3; }));
}

}  // namespace
}  // namespace orvane
