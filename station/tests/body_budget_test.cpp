#include "body_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "asio_test.hpp"

namespace {

using namespace orvane::station;
using namespace std::chrono_literals;

// A take that runs beside the test: `done` once it holds its bytes.
struct Taking {
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
};
Taking take(orvane::testing::Loop& loop, BodyRoom& room, std::size_t n) {
    Taking t;
    boost::asio::co_spawn(
        loop.io,
        [](BodyRoom& r, std::size_t n, std::shared_ptr<bool> done) -> boost::asio::awaitable<void> {
            co_await r.take(n);
            *done = true;
        }(room, n, t.done),
        boost::asio::detached);
    for (int i = 0; i < 5; ++i) loop.step(1ms);
    return t;
}

TEST(BodyBudget, ABodyWaitsForRoomOnItsConnectionWhileTheOldestOfEachGoesOn) {
    orvane::testing::Loop loop;
    BodyBudget budget({.station = 1'000, .connection = 100});
    auto one = budget.share();
    auto two = budget.share();
    BodyRoom a(one), b(one), c(two);

    EXPECT_TRUE(*take(loop, a, 60).done);
    EXPECT_TRUE(*take(loop, b, 40).done);
    // One's room is full: b waits; a, one's oldest (and the station's), does not.
    auto waiting = take(loop, b, 10);
    EXPECT_FALSE(*waiting.done);
    EXPECT_TRUE(*take(loop, a, 500).done);
    EXPECT_EQ(one->held(), 600u);
    // Another connection has room of its own.
    EXPECT_TRUE(*take(loop, c, 100).done);
    EXPECT_EQ(budget.held(), 700u);

    a.release();
    ASSERT_TRUE(loop.until([&] { return *waiting.done; }));
    EXPECT_EQ(one->held(), 50u);
    EXPECT_EQ(budget.held(), 150u);
    EXPECT_EQ(budget.bodies(), 2u);
}

TEST(BodyBudget, TheStationsRoomBoundsEveryConnectionButItsOldestBody) {
    orvane::testing::Loop loop;
    BodyBudget budget({.station = 100, .connection = 100});
    auto one = budget.share();
    auto two = budget.share();
    auto oldest = std::make_unique<BodyRoom>(one);
    BodyRoom first_of_two(two), second_of_two(two);
    EXPECT_TRUE(*take(loop, first_of_two, 80).done);
    // Two's oldest body may pass its connection's room but not the station's...
    auto over = take(loop, first_of_two, 30);
    EXPECT_FALSE(*over.done);
    auto other = take(loop, second_of_two, 30);
    EXPECT_FALSE(*other.done);
    // ...which the station's oldest body does, so that it always ends.
    EXPECT_TRUE(*take(loop, *oldest, 100).done);
    EXPECT_EQ(budget.held(), 180u);
    // A room dropped unreleased gives its bytes back too.
    oldest.reset();
    ASSERT_TRUE(loop.until([&] { return *over.done; }));
    EXPECT_EQ(budget.held(), 110u);
    for (int i = 0; i < 5; ++i) loop.step(1ms);
    EXPECT_FALSE(*other.done) << "the station's room is passed by its oldest body only";
    first_of_two.release();
    ASSERT_TRUE(loop.until([&] { return *other.done; }));
    EXPECT_EQ(budget.held(), 30u);
    EXPECT_EQ(two->held(), 30u);
}

TEST(BodyBudget, WithoutAShareARoomHasNoLimit) {
    orvane::testing::Loop loop;
    BodyRoom room(nullptr);
    EXPECT_TRUE(*take(loop, room, std::size_t{1} << 40).done);
    EXPECT_EQ(room.held(), std::size_t{1} << 40);
}

}  // namespace
