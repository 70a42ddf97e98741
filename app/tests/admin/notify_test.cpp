#include "admin/notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace orvane;

namespace {

TEST(NoticeOutbox, OneForTheProcessWithRoomFor256) {
    auto& box = admin::notify::outbox();
    EXPECT_EQ(&box, &admin::notify::outbox());
    // Nobody listens: the notice goes nowhere, and publishing does not fail.
    box.send(boost::json::value(0));
    boost::asio::io_context io;
    auto rx = box.subscribe(io.get_executor());
    for (int i = 1; i <= 300; ++i) box.send(boost::json::value(i));
    auto lagged = rx->try_recv();
    ASSERT_TRUE(lagged && !*lagged);
    EXPECT_EQ(lagged->error().missed, 44u);
    auto next = rx->try_recv();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, boost::json::value(45));
}

}  // namespace
