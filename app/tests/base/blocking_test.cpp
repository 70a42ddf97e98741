#include "base/blocking.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "asio_test.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;

// A value with no default: the pool's answer cannot be made before the work ran.
struct Named {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string name;
};

TEST(Offload, WorkRunsOnThePoolAndItsValueComesBackOnTheLoop) {
    asio::thread_pool pool(1);
    testing::Loop loop;
    const auto loop_thread = std::this_thread::get_id();
    auto go = [&]() -> asio::awaitable<void> {
        std::thread::id ran_on;
        auto op = offload(pool, [&] {
            ran_on = std::this_thread::get_id();
            return std::make_unique<Named>("moved through");
        });
        auto got = co_await std::move(op);
        EXPECT_NE(ran_on, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_EQ(got->name, "moved through");

        auto named = offload(pool, [] { return Named("no default"); });
        EXPECT_EQ((co_await std::move(named)).name, "no default");

        int touched = 0;
        auto nothing = offload(pool, [&] { touched = 7; });
        co_await std::move(nothing);
        EXPECT_EQ(touched, 7);
    };
    loop.run(go());
    pool.join();
}

// What the work throws is thrown where it is awaited, whatever it returns; the loop goes on.
TEST(Offload, WhatTheWorkThrowsReachesTheCaller) {
    asio::thread_pool pool(1);
    testing::Loop loop;
    auto go = [&]() -> asio::awaitable<void> {
        auto failing_value = offload(pool, []() -> std::string { throw std::runtime_error("value"); });
        EXPECT_THROW(co_await std::move(failing_value), std::runtime_error);
        auto failing_named = offload(pool, []() -> Named { throw std::runtime_error("named"); });
        EXPECT_THROW(co_await std::move(failing_named), std::runtime_error);
        auto failing_void = offload(pool, [] { throw std::logic_error("void"); });
        EXPECT_THROW(co_await std::move(failing_void), std::logic_error);
        auto after = offload(pool, [] { return 1; });
        EXPECT_EQ(co_await std::move(after), 1);
    };
    loop.run(go());
    pool.join();
}

}  // namespace
}  // namespace orvane
