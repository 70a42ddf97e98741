// The frames of the event streams and their queues: a stream's own bounds, the member's and the
// station's budgets (which stream ends when a put would pass one), and a frame's bytes shared by
// every stream and writer that holds it, counted once and until the last lets go.
#include "admin/frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "asio_test.hpp"
#include "log_capture.hpp"

namespace orvane::admin::events {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::size_t kMiB = 1024 * 1024;

Frame bytes(std::size_t n) { return std::make_shared<const std::string>(n, 'x'); }

// The log lines of streams ended for holding too much.
std::vector<std::string> ended_lines(const testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.find("event stream ended: client too slow") != std::string::npos) out.push_back(l);
    return out;
}

// Drains a stream's frames until it ends.
asio::awaitable<void> drain(std::shared_ptr<FrameSource> source, std::vector<std::string>& out, bool& ended) {
    for (;;) {
        auto f = co_await source->next();
        if (!f || !*f) break;
        out.push_back(std::move(**f));
    }
    ended = true;
}

TEST(EventFrames, AQueueEndsPastEitherBoundAndTakesLargeFramesBelowIt) {
    testing::Loop loop;
    testing::LogCapture log;
    {
        // Small frames: the one past 8,192 held ends the stream, and nothing more is taken.
        auto [sender, source] = frame_queue(loop.io.get_executor(), "a@x.test");
        auto small = frame("usage", bj::object{});
        for (std::size_t i = 0; i < kMaxFrames; ++i) ASSERT_TRUE(sender.put(small)) << i;
        EXPECT_FALSE(sender.put(small));
        EXPECT_TRUE(sender.closed());
        EXPECT_FALSE(sender.put(small));
        std::vector<std::string> got;
        bool ended = false;
        asio::co_spawn(loop.io, drain(source, got, ended), asio::detached);
        ASSERT_TRUE(loop.until([&] { return ended; }));
        EXPECT_TRUE(got.empty()) << "what the ended stream held is dropped";
    }
    auto ends = [&] {
        int n = 0;
        for (const auto& l : log.lines())
            if (l.find("event stream ended: client too slow") != std::string::npos) {
                ++n;
                EXPECT_NE(l.find("viewer=a@x.test"), std::string::npos) << l;
                EXPECT_NE(l.find("frames=8192"), std::string::npos) << l;
            }
        return n;
    };
    EXPECT_EQ(ends(), 1) << "logged once";
    {
        // Two replays of 10 MB at once fit under the byte bound and arrive whole, in order.
        auto [sender, source] = frame_queue(loop.io.get_executor(), "b@x.test");
        auto big = std::make_shared<const std::string>(10 * 1024 * 1024, 'x');
        EXPECT_TRUE(sender.put(big));
        EXPECT_TRUE(sender.put(frame("usage", bj::object{})));
        EXPECT_TRUE(sender.put(big));
        std::vector<std::string> got;
        bool ended = false;
        asio::co_spawn(loop.io, drain(source, got, ended), asio::detached);
        { auto gone = std::move(sender); }
        ASSERT_TRUE(loop.until([&] { return ended; }));
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].size(), big->size());
        EXPECT_EQ(got[2].size(), big->size());
    }
    {
        // Past the byte bound.
        auto [sender, source] = frame_queue(loop.io.get_executor(), "c@x.test");
        auto big = std::make_shared<const std::string>(30 * 1024 * 1024, 'x');
        EXPECT_TRUE(sender.put(big));
        EXPECT_TRUE(sender.put(big));
        EXPECT_FALSE(sender.put(big));
    }
}

TEST(FrameBudgets, AMembersStreamsShareItsBudgetAndTheOneHoldingMostUnreadEndsFirst) {
    testing::Loop loop;
    testing::LogCapture log;
    auto budget = FrameBudget::create({.member = 10 * kMiB, .station = 100 * kMiB});
    const auto ex = loop.io.get_executor();
    auto [stalled, stalled_body] = frame_queue(ex, "a@x.test", budget);
    auto [slow, slow_body] = frame_queue(ex, "a@x.test", budget);
    auto [reader, reader_body] = frame_queue(ex, "a@x.test", budget);
    auto [other, other_body] = frame_queue(ex, "b@x.test", budget);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(stalled.put(bytes(kMiB)));
    ASSERT_TRUE(slow.put(bytes(kMiB)));
    ASSERT_TRUE(other.put(bytes(5 * kMiB)));
    EXPECT_EQ(budget->held("a@x.test"), 8 * kMiB);
    EXPECT_EQ(budget->held("b@x.test"), 5 * kMiB);
    EXPECT_EQ(budget->held(), 13 * kMiB);

    // 4 MiB more would pass the member's 10: the stream holding the most unread ends, which is room
    // enough; another member's stream is not the member's to end.
    ASSERT_TRUE(reader.put(bytes(4 * kMiB)));
    EXPECT_TRUE(stalled.closed());
    EXPECT_FALSE(slow.closed());
    EXPECT_FALSE(other.closed());
    EXPECT_EQ(budget->held("a@x.test"), 5 * kMiB);
    const auto lines = ended_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    for (auto field : {"viewer=a@x.test", "frames=7", "bytes=7340032", "bound=member"})
        EXPECT_NE(lines[0].find(field), std::string::npos) << lines[0];

    auto got = loop.run(reader_body->next());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size(), 4 * kMiB);
    auto none = loop.run(stalled_body->next());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "what the ended stream held is dropped";
}

TEST(FrameBudgets, TheStationsBudgetEndsTheStreamHoldingMostUnreadOfAnyMember) {
    testing::Loop loop;
    testing::LogCapture log;
    auto budget = FrameBudget::create({.member = 100 * kMiB, .station = 10 * kMiB});
    const auto ex = loop.io.get_executor();
    auto [a, a_body] = frame_queue(ex, "a@x.test", budget);
    auto [b, b_body] = frame_queue(ex, "b@x.test", budget);
    auto [c, c_body] = frame_queue(ex, "c@x.test", budget);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.put(bytes(kMiB)));
    ASSERT_TRUE(b.put(bytes(3 * kMiB)));
    ASSERT_TRUE(c.put(bytes(4 * kMiB)));
    EXPECT_TRUE(a.closed());
    EXPECT_FALSE(b.closed());
    EXPECT_EQ(budget->held(), 7 * kMiB);
    const auto lines = ended_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("viewer=a@x.test"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bound=station"), std::string::npos) << lines[0];
}

TEST(FrameBudgets, APutEndsItsOwnStreamWhenEndingOthersCouldNotMakeRoom) {
    testing::Loop loop;
    testing::LogCapture log;
    auto budget = FrameBudget::create({.member = 10 * kMiB, .station = 100 * kMiB});
    const auto ex = loop.io.get_executor();
    // A writer holds 8 MiB while it sends them: nothing unread to end would free them.
    auto [writing, writing_body] = frame_queue(ex, "a@x.test", budget);
    ASSERT_TRUE(writing.put(bytes(8 * kMiB)));
    auto held = loop.run(writing_body->next_shared());
    ASSERT_TRUE(held && *held);
    // Another stream holds a little unread: ending it would not be room for 3 MiB more.
    auto [small, small_body] = frame_queue(ex, "a@x.test", budget);
    ASSERT_TRUE(small.put(bytes(kMiB / 4)));
    auto [late, late_body] = frame_queue(ex, "a@x.test", budget);
    EXPECT_FALSE(late.put(bytes(3 * kMiB)));
    EXPECT_TRUE(late.closed());
    EXPECT_FALSE(small.closed());
    EXPECT_FALSE(writing.closed());
    EXPECT_EQ(budget->held("a@x.test"), 8 * kMiB + kMiB / 4);
    const auto lines = ended_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("frames=0"), std::string::npos) << lines[0];
    // Once the writer lets go, only the unread quarter is held.
    held->reset();
    EXPECT_EQ(budget->held("a@x.test"), kMiB / 4);
}

TEST(FrameBudgets, AFrameIsCountedOnceHoweverManyStreamsHoldItAndUntilItsLastWriterLetsGo) {
    testing::Loop loop;
    auto budget = FrameBudget::create({.member = 10 * kMiB, .station = 10 * kMiB});
    const auto ex = loop.io.get_executor();
    const auto shared = bytes(6 * kMiB);
    std::vector<std::pair<FrameSender, std::shared_ptr<FrameSource>>> a;
    for (int i = 0; i < 20; ++i) {
        a.push_back(frame_queue(ex, "a@x.test", budget));
        ASSERT_TRUE(a.back().first.put(shared)) << i;
    }
    auto [b, b_body] = frame_queue(ex, "b@x.test", budget);
    ASSERT_TRUE(b.put(shared));
    EXPECT_EQ(budget->held("a@x.test"), 6 * kMiB);
    EXPECT_EQ(budget->held("b@x.test"), 6 * kMiB);
    EXPECT_EQ(budget->held(), 6 * kMiB);

    // A writer gets the frame's own bytes, and holds them after its stream went.
    auto written = loop.run(a.front().second->next_shared());
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((**written)->data(), shared->data()) << "not a copy";
    a.clear();
    EXPECT_EQ(budget->held("a@x.test"), 6 * kMiB);
    // A body read as a copy lets go at once.
    auto copied = loop.run(b_body->next());
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ(budget->held("b@x.test"), 0u);
    EXPECT_EQ(budget->held(), 6 * kMiB);
    written->reset();
    EXPECT_EQ(budget->held("a@x.test"), 0u);
    EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace orvane::admin::events
