#include "base/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "asio_test.hpp"

namespace orvane::watch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<const int> v(int n) { return std::make_shared<const int>(n); }

// Runs one coroutine to its end on a fresh loop.
template <class F>
void run(F f) {
    orvane::testing::run_async([&](asio::io_context&) { return f(); });
}

TEST(Watch, ReceiverSeesOnlyLaterValues) {
    Sender<int> tx(v(1));
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(*rx.borrow(), 1);
    tx.send(v(2));
    tx.send(v(3));
    EXPECT_TRUE(rx.has_changed());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(*rx.borrow(), 3);  // the second value only: nothing is queued
        EXPECT_FALSE(rx.has_changed());
    });
}

TEST(Watch, WaitingReceiverWakesOnSendFromAnotherThread) {
    Sender<int> tx(v(0));
    auto rx = tx.subscribe();
    // The loop outlives the sending thread: the send may still be waking the waiter through the
    // loop's executor when the waiter has already finished.
    asio::io_context io;
    std::thread sender;
    orvane::testing::run_async(io, [&](asio::io_context&) -> asio::awaitable<void> {
        sender = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            tx.send(v(7));
        });
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(*rx.borrow_and_update(), 7);
    });
    sender.join();
}

TEST(Watch, ClosedSenderEndsTheWait) {
    auto tx = std::make_unique<Sender<int>>(v(0));
    auto rx = tx->subscribe();
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            co_await t.async_wait(asio::use_awaitable);
            tx.reset();
        }, asio::detached);
        EXPECT_FALSE(co_await rx.changed());
    });
}

TEST(Watch, WaitIsCancellable) {
    Sender<int> tx(v(0));
    auto rx = tx.subscribe();
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto which = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
    });
    // The abandoned wait left nothing behind that a later send trips over.
    tx.send(v(1));
    EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace orvane::watch
