#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event.hpp"
#include "base/lane.hpp"
#include "base/task_group.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;

// However much work waits in a lane, the loop's own work queued meanwhile runs between two of
// its handlers; an opened lane's work runs in order with the loop's.
TEST(Lane, LaneWorkGivesWayToTheLoopsUntilTheLaneIsOpened) {
    asio::io_context io;
    auto lane = Lane::on(io.get_executor());
    ASSERT_TRUE(lane);
    std::string order;
    auto in_lane = [&](char c) { asio::post(lane->executor(), [&order, c] { order += c; }); };
    auto in_loop = [&](char c) { asio::post(io, [&order, c] { order += c; }); };
    for (char c : std::string("abc")) in_lane(c);
    for (char c : std::string("123")) in_loop(c);
    io.run();
    EXPECT_EQ(order, "a123bc");

    order.clear();
    io.restart();
    lane->open();
    EXPECT_TRUE(lane->is_open());
    in_lane('d');
    in_loop('4');
    in_lane('e');
    io.run();
    EXPECT_EQ(order, "d4e");
}

// Two lanes of one loop share its one queue, taken in order.
TEST(Lane, TheLanesOfALoopShareOneQueue) {
    asio::io_context io;
    auto first = Lane::on(io.get_executor());
    auto second = Lane::on(io.get_executor());
    ASSERT_TRUE(first && second);
    std::string order;
    asio::post(first->executor(), [&] { order += 'a'; });
    asio::post(second->executor(), [&] { order += 'b'; });
    asio::post(first->executor(), [&] { order += 'c'; });
    asio::post(io, [&] { order += '1'; });
    io.run();
    EXPECT_EQ(order, "a1bc");
}

// A coroutine in a lane keeps the loop running while it waits on something that is not the
// loop's own work (a wake-up from another coroutine), its steps come back from other threads, and
// its group's child counts until it ends.
TEST(Lane, ACoroutineInALaneKeepsTheLoopAndItsGroup) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto lane = Lane::on(io.get_executor());
    ASSERT_TRUE(lane);
    TaskGroup group(io.get_executor(), "lane test");
    Event woken;
    bool ended = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await woken.wait();
        // A step finished on another thread comes back to the lane.
        co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ended = true;
    };
    ASSERT_TRUE(group.spawn(waiter(), lane->executor()));
    auto waker = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        woken.notify();
    };
    asio::co_spawn(io, waker(), asio::detached);
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(group.running(), 0u);
}

// Handlers still waiting when the loop's context goes are destroyed without running, as the
// loop's own are.
TEST(Lane, WaitingHandlersAreDestroyedWithTheLoop) {
    auto held = std::make_shared<int>(0);
    bool ran = false;
    {
        asio::io_context io;
        auto lane = Lane::on(io.get_executor());
        ASSERT_TRUE(lane);
        asio::post(lane->executor(), [&ran, held] { ran = true; });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

// Work queued from other threads while the loop runs is all taken, none lost.
TEST(Lane, WorkQueuedFromOtherThreadsAllRuns) {
    asio::io_context io;
    auto lane = Lane::on(io.get_executor());
    ASSERT_TRUE(lane);
    auto guard = asio::make_work_guard(io);
    int done = 0;
    constexpr int kEach = 2'000;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                asio::post(lane->executor(), [&] {
                    if (++done == 4 * kEach) io.stop();
                });
        });
    io.run();
    for (auto& p : posters) p.join();
    EXPECT_EQ(done, 4 * kEach);
}

// A loop that is not an io_context has no lane: its work runs on it as it is.
TEST(Lane, OnlyAnIoContextsLoopHasLanes) {
    asio::thread_pool pool(1);
    EXPECT_FALSE(Lane::on(pool.get_executor()));
}

}  // namespace
}  // namespace orvane
