#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "asio_test.hpp"
#include "base/async_mutex.hpp"
#include "base/broadcast.hpp"
#include "base/live_channel.hpp"
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "eventually.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using broadcast::Broadcast;
using broadcast::RecvError;

template <class F>
void run_coro(asio::io_context& io, F f) {
    testing::run_async(io, [&](asio::io_context&) { return f(); });
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    asio::io_context io;
    Broadcast<int> b(8);
    b.send(0);  // nobody subscribed: dropped
    auto r1 = b.subscribe(io.get_executor());
    auto r2 = b.subscribe(io.get_executor());
    for (int i = 1; i <= 3; ++i) b.send(i);
    for (auto* r : {r1.get(), r2.get()}) {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(r->try_recv().value().value(), i);
        EXPECT_FALSE(r->try_recv());
    }
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedThenGetsTheNewest) {
    asio::io_context io;
    const int cap = 4096;
    Broadcast<int> b(cap);
    auto r = b.subscribe(io.get_executor());
    for (int i = 0; i < cap + 1; ++i) b.send(i);
    auto first = r->try_recv().value();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, RecvError::Kind::Lagged);
    EXPECT_EQ(first.error().missed, 1u);
    for (int i = 1; i <= cap; ++i) ASSERT_EQ(r->try_recv().value().value(), i);
    EXPECT_FALSE(r->try_recv());
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThreadAndSeesClose) {
    asio::io_context io;
    auto b = std::make_unique<Broadcast<std::string>>(4);
    auto r = b->subscribe(io.get_executor());
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b->send("hello");
        b.reset();
    });
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto v = co_await r->recv();
        EXPECT_EQ(v.value(), "hello");
        auto end = co_await r->recv();
        EXPECT_FALSE(end);
        EXPECT_EQ(end.error().kind, RecvError::Kind::Closed);
    });
    sender.join();
}

TEST(Broadcast, DroppedReceiverFreesItsShare) {
    asio::io_context io;
    Broadcast<std::shared_ptr<int>> b(4);
    auto value = std::make_shared<int>(1);
    auto r = b.subscribe(io.get_executor());
    b.send(value);
    EXPECT_EQ(value.use_count(), 2);
    r.reset();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_EQ(b.receiver_count(), 0u);
}

TEST(AsyncMutex, WaitersAreServedInOrderAndCancelledWaitGivesUpItsPlace) {
    asio::io_context io;
    AsyncMutex mu(io.get_executor());
    std::vector<int> order;
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto first = co_await mu.lock();
        EXPECT_FALSE(mu.try_lock().owns_lock());
        // A waiter that gives up after 10 ms while the lock is held.
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        auto raced = co_await (mu.lock() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                auto g = co_await mu.lock();
                order.push_back(i);
                asio::steady_timer pause(io, std::chrono::milliseconds(1));
                co_await pause.async_wait(asio::use_awaitable);
            }, asio::detached);
        asio::steady_timer let(io, std::chrono::milliseconds(5));
        co_await let.async_wait(asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        first.unlock();
        EXPECT_TRUE(co_await testing::eventually([&] { return order.size() == 3; }, std::chrono::seconds(20),
                                                 asio::use_awaitable));
        EXPECT_TRUE(co_await testing::eventually([&] { return mu.try_lock().owns_lock(); }, std::chrono::seconds(20),
                                                 asio::use_awaitable));
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutex, MadeForSeveralHoldersLetsThatManyHoldItAtOnce) {
    asio::io_context io;
    AsyncMutex turns(io.get_executor(), 2);
    run_coro(io, [&]() -> asio::awaitable<void> {
        auto one = co_await turns.lock();
        auto two = co_await turns.lock();
        EXPECT_FALSE(turns.try_lock().owns_lock());
        one.unlock();
        auto three = turns.try_lock();
        EXPECT_TRUE(three.owns_lock());
        EXPECT_FALSE(turns.try_lock().owns_lock());
    });
}

// A context destroyed with a receive waiting abandons the receive, then destroys the handlers it
// still holds; one of those wakes the channel as it goes (as a released lock or a closed watch do).
TEST(LiveChannel, ASignalDuringTheContextsTeardownIsDropped) {
    using Signal = LiveChannel<asio::experimental::concurrent_channel<void(boost::system::error_code)>>;
    struct WakeWhenDestroyed {
        std::shared_ptr<Signal> signal;
        WakeWhenDestroyed(WakeWhenDestroyed&&) = default;  // leaves the moved-from one empty
        explicit WakeWhenDestroyed(std::shared_ptr<Signal> s) : signal(std::move(s)) {}
        ~WakeWhenDestroyed() {
            if (signal) {
                EXPECT_FALSE(signal->signal());
            }
        }
    };
    {
        asio::io_context io;
        auto signal = std::make_shared<Signal>(io.get_executor(), 1);
        asio::co_spawn(
            io, [signal]() -> asio::awaitable<void> { co_await signal->async_receive(asio::use_awaitable); },
            asio::detached);
        io.poll();
        ASSERT_FALSE(io.stopped());
        asio::post(io, [w = WakeWhenDestroyed(signal)] {});
    }
    // While the context lives, a signal reaches its receiver.
    asio::io_context io;
    Signal signal(io.get_executor(), 1);
    bool woke = false;
    signal.async_receive([&](boost::system::error_code) { woke = true; });
    EXPECT_TRUE(signal.signal());
    io.poll();
    EXPECT_TRUE(woke);
}

TEST(Oneshot, ValueArrivesOnceAndASilentSenderCloses) {
    asio::io_context io;
    auto [tx, rx] = oneshot::channel<int>(io.get_executor());
    auto [tx2, rx2] = oneshot::channel<int>(io.get_executor());
    std::thread other([tx = std::move(tx), tx2 = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(tx.send(42));
        { auto gone = std::move(tx2); }
    });
    run_coro(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await rx.recv()).value(), 42);
        EXPECT_FALSE(co_await rx2.recv());
    });
    other.join();
}

TEST(Oneshot, SendAfterReceiverLeftReportsFalse) {
    asio::io_context io;
    auto [tx, rx] = oneshot::channel<std::string>(io.get_executor());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send("late"));
}

// What a receiver takes in one step is everything sent before, in order, and nothing twice; what
// comes after is still received one by one, and a closed queue hands over its rest before it ends.
TEST(Queue, TakeAllTakesWhatWaitsInOrderAndLaterValuesStillArrive) {
    asio::io_context io;
    auto [tx, rx] = queue::channel<int>(io.get_executor());
    std::thread other([tx = tx] {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    other.join();
    run_coro(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx.recv(), 0);
        const auto all = rx.take_all();
        EXPECT_EQ(all.size(), 999u);
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int>(i) + 1);
        EXPECT_TRUE(rx.take_all().empty());
        EXPECT_FALSE(rx.try_recv());
        tx.send(1000);
        tx.send(1001);
        EXPECT_EQ(co_await rx.recv(), 1000);
        { auto last = std::move(tx); }
        EXPECT_EQ(rx.take_all(), std::deque<int>{1001});
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    });
}

}  // namespace
}  // namespace orvane
