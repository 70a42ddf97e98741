#include "base/log_tally.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <string>
#include <vector>

#include "asio_test.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::LogTally;
using orvane::testing::LogCapture;

TEST(LogTally, TheFirstOfAnIntervalIsWrittenAtOnceAndTheRestAsOneCountWhenItIsOver) {
    LogCapture capture;
    LogTally tally(spdlog::level::warn, "handshake failed", 60s);
    const orvane::SteadyTime::Point t0{};
    tally.note(t0, {{"error", "first"}});
    for (int i = 0; i < 5; ++i) tally.note(t0 + std::chrono::seconds(i + 1), {{"error", "again " + std::to_string(i)}});
    tally.flush(t0 + 59s);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"warning handshake failed error=first"});
    tally.flush(t0 + 60s);
    tally.flush(t0 + 61s);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning handshake failed error=first",
                                                          "warning handshake failed count=5 over=60s error=\"again 4\""}));
    // A lone event after a quiet spell reads as it always did.
    tally.note(t0 + 200s, {{"error", "later"}});
    tally.flush(t0 + 300s);
    EXPECT_EQ(capture.lines().back(), "warning handshake failed error=later");
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST(LogTally, AnEventAfterTheIntervalWritesTheCountBeforeItself) {
    LogCapture capture;
    LogTally tally(spdlog::level::info, "connection ended", 10s);
    const orvane::SteadyTime::Point t0{};
    tally.note(t0, {{"error", "a"}});
    tally.note(t0 + 1s, {{"error", "b"}});
    tally.note(t0 + 10s, {{"error", "c"}});
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"info connection ended error=a",
                                                          "info connection ended count=1 over=10s error=b",
                                                          "info connection ended error=c"}));
}

TEST(LogTally, FlushingWritesEachCountWhenItsIntervalEndsAndWhatIsLeftAtTheStop) {
    LogCapture capture;
    orvane::testing::Loop loop;
    orvane::testing::ManualTime time;
    auto clock = time.time();
    auto tally = std::make_shared<LogTally>(spdlog::level::warn, "accept failed", 60s);
    bool ended = false;
    boost::asio::co_spawn(
        loop.io,
        [](std::shared_ptr<LogTally> t, orvane::SteadyTime c, bool& done) -> boost::asio::awaitable<void> {
            co_await LogTally::flushing(t, c);
            done = true;
        }(tally, clock, ended),
        boost::asio::detached);
    for (int i = 0; i < 5; ++i) loop.step(1ms);
    EXPECT_TRUE(time.waits().empty()) << "nothing counted: no wait on the clock";

    tally->note(clock.now(), {{"error", "EMFILE"}});
    tally->note(clock.now(), {{"error", "EMFILE"}});
    tally->note(clock.now(), {{"error", "EMFILE"}});
    ASSERT_TRUE(loop.until([&] { return time.waits().size() == 1; }));
    time.advance(59s);
    for (int i = 0; i < 10; ++i) loop.step(1ms);
    EXPECT_EQ(capture.lines().size(), 1u);
    time.advance(1s);
    ASSERT_TRUE(loop.until([&] { return capture.lines().size() == 2; }));
    EXPECT_EQ(capture.lines().back(), "warning accept failed count=2 over=60s error=EMFILE");

    tally->note(clock.now(), {{"error", "ENFILE"}});
    tally->note(clock.now(), {{"error", "ENFILE"}});
    tally->stop();
    ASSERT_TRUE(loop.until([&] { return ended; }));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning accept failed error=EMFILE",
                                                          "warning accept failed count=2 over=60s error=EMFILE",
                                                          "warning accept failed error=ENFILE",
                                                          "warning accept failed count=1 over=60s error=ENFILE"}));
}

}  // namespace
