#include "base/lazy_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <iterator>

#include "eventually.hpp"

namespace orvane {
namespace {

std::size_t threads_of_process() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// A pool nobody asked for has no thread; the first ask starts them all and the job runs there.
TEST(LazyPool, StartsItsThreadsWithTheFirstJob) {
    const auto before = threads_of_process();
    LazyPool pool(2);
    EXPECT_FALSE(pool.started());
    EXPECT_EQ(threads_of_process(), before);

    std::atomic<bool> ran{false};
    boost::asio::post(pool.get(), [&] { ran = true; });
    EXPECT_TRUE(pool.started());
    EXPECT_TRUE(testing::eventually([&] { return ran.load(); }));
    EXPECT_EQ(threads_of_process(), before + 2);
    EXPECT_EQ(&pool.get(), &pool.get());
}

// A pool first asked for after its stop starts no thread: its jobs never run, as on any stopped
// pool, and its end does not wait for them.
TEST(LazyPool, FirstAskedForAfterItsStopStartsNoThread) {
    const auto before = threads_of_process();
    std::atomic<bool> ran{false};
    {
        LazyPool pool(2);
        pool.stop();
        boost::asio::post(pool.get(), [&] { ran = true; });
        EXPECT_EQ(threads_of_process(), before);
    }
    EXPECT_FALSE(ran.load());
}

// A component takes either kind of pool through a PoolRef.
TEST(PoolRef, NamesARunningPoolOrALazyOne) {
    boost::asio::thread_pool running(1);
    LazyPool lazy(1);
    EXPECT_FALSE(PoolRef());
    EXPECT_EQ(&PoolRef(&running).get(), &running);
    EXPECT_FALSE(lazy.started());
    PoolRef ref(&lazy);
    EXPECT_TRUE(ref);
    EXPECT_FALSE(lazy.started());
    EXPECT_EQ(&ref.get(), &lazy.get());
}

}  // namespace
}  // namespace orvane
