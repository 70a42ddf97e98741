// The event hub's change marks: recorded once however often they come, and one wake-up kept.
#include "admin/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace orvane::admin::events {
namespace {

namespace asio = boost::asio;

TEST(Events, MarksFoldIntoOnePendingRecordAndOneWakeUp) {
    asio::io_context io;
    auto events = Events::create(io.get_executor(), {});
    EXPECT_EQ(events->next_id.load(), 1u);
    EXPECT_TRUE(events->take_pending().empty());

    events->rows_changed("a@x.test");
    events->rows_changed("a@x.test");
    events->rows_changed(std::nullopt);
    // From another thread too: marks never wait.
    std::thread([&] {
        for (int i = 0; i < 100; ++i) events->overview_changed();
    }).join();

    int wakes = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                co_await events->woken();
                ++wakes;
            }
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(wakes, 1);

    auto pending = events->take_pending();
    EXPECT_EQ(pending.rows, (std::set<std::string, std::less<>>{"a@x.test"}));
    EXPECT_TRUE(pending.all_rows);
    EXPECT_TRUE(pending.overview);
    EXPECT_TRUE(pending.sessions.empty());
    EXPECT_TRUE(events->take_pending().empty());

    // A mark while the flusher waits ends that wait.
    events->overview_changed();
    io.poll();
    EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace orvane::admin::events
