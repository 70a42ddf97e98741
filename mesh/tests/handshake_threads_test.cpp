#include "handshake_threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <latch>
#include <mutex>
#include <set>
#include <vector>

namespace orvane::mesh {
namespace {

int this_thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Every thread of the pool runs its work at the handshake threads' nice value (or lower still when
// the process already was), and the thread that made them keeps its own.
TEST(HandshakeThreads, EveryThreadRunsBelowTheLoopAndTheLoopKeepsItsPriority) {
    const int loop_nice = this_thread_nice();
    constexpr std::size_t kThreads = 3;
    std::mutex mutex;
    std::set<long> tids;
    std::vector<int> nices;
    // Each task waits until all have begun, so that each runs on a thread of its own. The latch
    // outlives the threads, which may still be leaving their waits.
    std::latch all(kThreads);
    {
        HandshakeThreads threads(kThreads);
        for (std::size_t i = 0; i < kThreads; ++i)
            boost::asio::post(threads.pool().get(), [&] {
                {
                    std::lock_guard lock(mutex);
                    tids.insert(::syscall(SYS_gettid));
                    nices.push_back(this_thread_nice());
                }
                all.arrive_and_wait();
            });
        all.wait();
    }
    EXPECT_EQ(tids.size(), kThreads);
    for (int n : nices) EXPECT_EQ(n, std::max(loop_nice, kHandshakeNice));
    EXPECT_EQ(this_thread_nice(), loop_nice);
}

}  // namespace
}  // namespace orvane::mesh
