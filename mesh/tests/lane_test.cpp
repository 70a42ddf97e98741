#include "lane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::mesh::detail {
namespace {

namespace asio = boost::asio;

// Work that takes a whole slice of the loop.
void take_a_slice() {
    const auto until = std::chrono::steady_clock::now() + kSlice;
    while (std::chrono::steady_clock::now() < until) {
    }
}

struct Back {
    asio::io_context io;
    std::shared_ptr<Lanes> lanes = std::make_shared<Lanes>(io.get_executor());
    LaneExecutor executor(std::shared_ptr<Lane> lane = std::make_shared<Lane>()) {
        return LaneExecutor(io.get_executor(), lanes, std::move(lane));
    }
};

TEST(Lanes, BackWorkRunsInOrderASliceAtATimeBehindTheLoopsOtherWork) {
    Back b;
    std::vector<std::string> order;
    auto back = b.executor();
    for (int i = 0; i < 3; ++i) asio::post(back, [&, i] {
        take_a_slice();
        order.push_back("back " + std::to_string(i));
    });
    asio::post(b.io, [&] { order.push_back("loop"); });
    b.io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"back 0", "loop", "back 1", "back 2"}));
}

TEST(Lanes, ALiftedLanesWorkGoesToTheLoopDirectly) {
    Back b;
    std::vector<std::string> order;
    auto stranger = b.executor();
    auto lane = std::make_shared<Lane>();
    auto member = b.executor(lane);
    for (int i = 0; i < 2; ++i) asio::post(stranger, [&, i] {
        take_a_slice();
        order.push_back("stranger " + std::to_string(i));
    });
    asio::post(member, [&] { order.push_back("waiting member"); });
    lane->back = false;
    asio::post(member, [&] { order.push_back("admitted member"); });
    b.io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"stranger 0", "admitted member", "stranger 1", "waiting member"}));
}

TEST(Lanes, WorkLeftWaitingGoesWithTheLoop) {
    auto held = std::make_shared<int>(0);
    std::shared_ptr<Lanes> lanes;
    {
        Back b;
        lanes = b.lanes;
        asio::post(b.executor(), [held] {});
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(lanes->waiting(), 0u);
}

}  // namespace
}  // namespace orvane::mesh::detail
