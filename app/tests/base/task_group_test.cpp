#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>

#include "asio_test.hpp"
#include "base/blocking.hpp"
#include "base/event.hpp"
#include "base/lane.hpp"
#include "base/oneshot.hpp"
#include "base/task_group.hpp"
#include "log_capture.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A child that waits for the test's word (or for cancellation) and records how it ended.
struct Outcome {
    bool ended = false;
    bool cancelled = false;
};

asio::awaitable<void> wait_for_word(oneshot::Receiver<int> word, std::shared_ptr<Outcome> out) {
    try {
        (void)co_await word.recv();
    } catch (const boost::system::system_error& e) {
        out->cancelled = e.code() == asio::experimental::error::channel_cancelled;
        out->ended = true;
        throw;
    }
    out->ended = true;
}

// A child that shields itself from cancellation, as a child stuck in blocking work would be.
asio::awaitable<void> deaf_to_stop(oneshot::Receiver<int> word, std::shared_ptr<Outcome> out) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    (void)co_await word.recv();
    out->ended = true;
}

TEST(TaskGroup, StopWakesAWaitingChildAndTheGroupEmpties) {
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "test");
    auto [tx, rx] = oneshot::channel<int>(loop.io.get_executor());
    auto out = std::make_shared<Outcome>();
    ASSERT_TRUE(group.spawn(wait_for_word(std::move(rx), out)));
    loop.io.poll();
    EXPECT_EQ(group.running(), 1u);
    EXPECT_FALSE(out->ended);

    group.stop();
    ASSERT_TRUE(loop.until([&] { return out->ended; }));
    EXPECT_TRUE(out->cancelled);
    EXPECT_EQ(loop.run(group.wait(5s)), 0u);
    EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, WaitAnswersWhenTheLastChildEnds) {
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "test");
    auto [tx1, rx1] = oneshot::channel<int>(loop.io.get_executor());
    auto [tx2, rx2] = oneshot::channel<int>(loop.io.get_executor());
    auto out1 = std::make_shared<Outcome>();
    auto out2 = std::make_shared<Outcome>();
    group.spawn(wait_for_word(std::move(rx1), out1));
    group.spawn(wait_for_word(std::move(rx2), out2));
    EXPECT_EQ(group.running(), 2u);

    std::optional<std::size_t> left;
    asio::co_spawn(
        loop.io, [&]() -> asio::awaitable<void> { left = co_await group.wait(60s); }, asio::detached);
    tx1.send(1);
    ASSERT_TRUE(loop.until([&] { return out1->ended; }));
    loop.io.poll();
    EXPECT_FALSE(left) << "wait answered while a child still ran";
    EXPECT_EQ(group.running(), 1u);

    // The loop's own limit (10 s) is far below wait's: only the wake-up can answer in time.
    tx2.send(2);
    ASSERT_TRUE(loop.until([&] { return left.has_value(); }));
    EXPECT_EQ(*left, 0u);
    EXPECT_FALSE(out2->cancelled);
}

TEST(TaskGroup, ShutdownReportsStragglersByCountAndTheyStillCount) {
    testing::LogCapture log;
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "stubborn");
    auto [tx, rx] = oneshot::channel<int>(loop.io.get_executor());
    auto [tx2, rx2] = oneshot::channel<int>(loop.io.get_executor());
    auto deaf = std::make_shared<Outcome>();
    auto polite = std::make_shared<Outcome>();
    group.spawn(deaf_to_stop(std::move(rx), deaf));
    group.spawn(wait_for_word(std::move(rx2), polite));
    loop.io.poll();

    EXPECT_EQ(loop.run(group.shutdown(50ms)), 1u);
    EXPECT_TRUE(polite->cancelled);
    EXPECT_FALSE(deaf->ended);
    EXPECT_EQ(group.running(), 1u);
    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("still running after stop") != std::string::npos && l.find("group=stubborn") != std::string::npos &&
               l.find("count=1") != std::string::npos;
    })) << ::testing::PrintToString(lines);

    // Once the straggler ends, a later wait sees the group empty.
    tx.send(1);
    EXPECT_EQ(loop.run(group.wait(30s)), 0u);
    EXPECT_TRUE(deaf->ended);
}

TEST(TaskGroup, SpawnAfterStopIsRefusedAndTheTaskNeverRuns) {
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "test");
    group.stop();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    auto task = [](std::shared_ptr<int> held, bool& ran) -> asio::awaitable<void> {
        ran = true;
        (void)held;
        co_return;
    };
    EXPECT_FALSE(group.spawn(task(std::move(held), ran)));
    loop.io.poll();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "the refused task's frame was kept";
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(loop.run(group.wait(1s)), 0u);
}

TEST(TaskGroup, AFailingChildIsLoggedAndLeavesTheGroup) {
    testing::LogCapture log;
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "failing");
    group.spawn([]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("boom");
    }());
    EXPECT_EQ(loop.run(group.wait(30s)), 0u);
    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("background task failed") != std::string::npos && l.find("boom") != std::string::npos &&
               l.find("group=failing") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    // The group takes new children after a failure.
    EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> { co_return; }()));
    EXPECT_EQ(loop.run(group.wait(30s)), 0u);
}

// A child stopped in a select of two waits ends with both waits' cancellations together: that is
// still the expected end of a stopped child, not a failure.
TEST(TaskGroup, AChildStoppedInASelectIsStoppedNotFailed) {
    testing::LogCapture log;
    testing::Loop loop;
    TaskGroup group(loop.io.get_executor(), "select");
    auto waiting = std::make_shared<bool>(false);
    group.spawn([](std::shared_ptr<bool> waiting) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        *waiting = true;
        co_await (testing::sleep_for(1h) || testing::sleep_for(1h));
    }(waiting));
    ASSERT_TRUE(loop.until([&] { return *waiting; }));
    EXPECT_EQ(loop.run(group.shutdown(30s)), 0u);
    auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, std::string("debug background task stopped group=select")), 1)
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("failed") != std::string::npos; }));
}

// Blocking work cannot be cut short: a child told to stop while its work waits for the pool
// waits for the work, which still runs, and stops at its next wait.
TEST(TaskGroup, AChildStoppedDuringBlockingWorkEndsAfterTheWork) {
    testing::Loop loop;
    asio::thread_pool pool(1);
    std::atomic<bool> release{false};
    // Keeps the pool's one thread busy, so that the child's work waits in the queue.
    asio::post(pool, [&release] {
        while (!release) std::this_thread::yield();
    });
    TaskGroup group(loop.io.get_executor(), "test");
    std::atomic<bool> worked{false};
    bool waiting = false, went_on = false;
    auto child = [](asio::thread_pool& pool, std::atomic<bool>& worked, bool& waiting,
                    bool& went_on) -> asio::awaitable<void> {
        auto work = [&worked] {
            worked = true;
            return true;
        };
        waiting = true;
        (void)co_await offload(pool, std::move(work));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        went_on = true;
    };
    group.spawn(child(pool, worked, waiting, went_on));
    ASSERT_TRUE(loop.until([&] { return waiting; }));
    // Stopped from the loop, as owners do, while the work is still queued.
    auto stop_then_release = [](TaskGroup& group, std::atomic<bool>& release) -> asio::awaitable<void> {
        group.stop();
        release = true;
        co_return;
    };
    loop.run(stop_then_release(group, release));
    EXPECT_EQ(loop.run(group.wait(30s)), 0u);
    EXPECT_TRUE(worked);
    EXPECT_FALSE(went_on);
    pool.join();
}

// A child still suspended when the loop goes is destroyed with it, after its group: nothing
// touches the group object, and the shared state goes with the last child.
TEST(TaskGroup, ChildrenMayOutliveTheirGroupObject) {
    auto out = std::make_shared<Outcome>();
    {
        asio::io_context io;
        auto [tx, rx] = oneshot::channel<int>(io.get_executor());
        {
            TaskGroup group(io.get_executor(), "test");
            group.spawn(wait_for_word(std::move(rx), out));
            io.poll();
        }
        io.poll();
        EXPECT_FALSE(out->ended);
    }
    EXPECT_FALSE(out->ended);
}

// A child in a lane of the loop that ends on its own before the group's stop reaches it is left
// alone, and one still waiting is stopped from its lane.
TEST(TaskGroup, AStopReachesChildrenInALaneFromThere) {
    asio::io_context io;
    auto lane = Lane::on(io.get_executor());
    ASSERT_TRUE(lane);
    TaskGroup group(io.get_executor(), "lane test");
    Event wake;
    auto done = std::make_shared<Outcome>();
    auto waiting = std::make_shared<Outcome>();
    auto woken = [](Event& e, std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
        co_await e.wait();
        out->ended = true;
    };
    ASSERT_TRUE(group.spawn(woken(wake, done), lane->executor()));
    auto [word, heard] = oneshot::channel<int>(io.get_executor());
    ASSERT_TRUE(group.spawn(wait_for_word(std::move(heard), waiting), lane->executor()));
    io.poll();
    ASSERT_EQ(group.running(), 2u);
    // The wake-up is queued in the lane before the stop: the first child ends before the stop
    // comes to it.
    wake.notify();
    group.stop();
    io.run();
    EXPECT_TRUE(done->ended);
    EXPECT_FALSE(done->cancelled);
    EXPECT_TRUE(waiting->ended);
    EXPECT_TRUE(waiting->cancelled);
    EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace orvane
