// A job's output on its way to its log: the log's bound, the disk's floor and the end of the pipe,
// with a real FIFO written by the test and the pump's rounds run by hand.
#include "jobs/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

TEST(SpaceFloor, KeepsTheLargerOf256MiBAnd2PercentAndAtMostAQuarter) {
    struct Case {
        std::uint64_t total, floor;
    } cases[] = {
        {0, 0},
        {64 * kMiB, 16 * kMiB},
        {1024 * kMiB, 256 * kMiB},
        {10'000 * kMiB, 256 * kMiB},
        {100'000 * kMiB, 2'000 * kMiB},
    };
    for (const auto& c : cases) EXPECT_EQ(space_floor(c.total), c.floor) << c.total;
    EXPECT_TRUE(under_floor({.free = 255 * kMiB, .total = 10'000 * kMiB}));
    EXPECT_FALSE(under_floor({.free = 256 * kMiB, .total = 10'000 * kMiB}));
    // A disk whose size is unknown never holds a job back.
    EXPECT_FALSE(under_floor({}));
}

class Output : public ::testing::Test {
protected:
    Output() {
        fs::create_directories(dir.path() / "logs");
        auto made = make_pipe(fifo());
        EXPECT_TRUE(made) << made.error().full();
        writer = std::move(made->write);
        auto opened = LogPump::open(std::move(made->read), log(), OutputRules{.bound = kBound, .space = [this](const fs::path&) {
                                                                               ++reads;
                                                                               return Space{free.load(), 100'000 * kMiB};
                                                                           }});
        EXPECT_TRUE(opened) << opened.error().full();
        pump = *opened;
    }
    fs::path fifo() const { return dir.path() / "pipe"; }
    fs::path log() const { return dir.path() / "logs" / "j.log"; }
    std::string text() const { return orvane::testing::slurp(log().string()); }

    // Writes the bytes into the pipe as the job would, moving them on whenever the pipe is full.
    void say(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(writer.get(), bytes.data(), std::min<std::size_t>(bytes.size(), 65'536));
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            (void)pump->round();
        }
        while (!pump->round().drained) {
        }
    }

    static constexpr std::uint64_t kBound = 256 * 1024;
    orvane::testing::TempDir dir;
    posix::UniqueFd writer;
    std::shared_ptr<LogPump> pump;
    std::atomic<std::uint64_t> free{10'000 * kMiB};
    std::atomic<int> reads{0};
};

TEST_F(Output, ALogKeepsItsLatestLinesWithinItsBoundAndSaysWhereEarlierOnesWent) {
    std::string lines;
    for (int i = 1; i <= 60'000; ++i) lines += fmt::format("line {}\n", i);
    ASSERT_GT(lines.size(), 2 * kBound);
    say(lines);

    const std::string kept = text();
    EXPECT_LE(kept.size(), kBound);
    std::istringstream in(kept);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "[orvane] earlier output was dropped here: a job's log keeps at most 262144 bytes");
    // Whole lines follow, one after another, up to the last one written.
    std::string line;
    std::getline(in, line);
    ASSERT_TRUE(line.starts_with("line ")) << line;
    int n = std::stoi(line.substr(5));
    EXPECT_GT(n, 1);
    while (std::getline(in, line)) EXPECT_EQ(line, fmt::format("line {}", ++n));
    EXPECT_EQ(n, 60'000);
}

TEST_F(Output, UnderTheFloorOutputIsDroppedAndTheLogSaysHowMuchOnceThereIsRoom) {
    say("before\n");
    free = 100 * kMiB;
    say("lost 1\n");
    say("lost 2");
    EXPECT_EQ(text(), "before\n");
    free = 10'000 * kMiB;
    say("after\n");
    EXPECT_EQ(text(), "before\n[orvane] 13 bytes of output were dropped here: the data disk was nearly full\nafter\n");
    EXPECT_GT(reads.load(), 0);
}

TEST_F(Output, TheLogSaysWhatWasDroppedAtTheEndOfTheOutputToo) {
    say("half a line");
    free = 100 * kMiB;
    say("lost\n");
    free = 10'000 * kMiB;
    writer.reset();
    EXPECT_TRUE(pump->round().ended);
    EXPECT_EQ(text(), "half a line\n[orvane] 5 bytes of output were dropped here: the data disk was nearly full\n");
    // Ended stays ended.
    EXPECT_TRUE(pump->round().ended);
}

TEST_F(Output, AFifoIsMadeAnewAndOnlyAFifoIsTakenAsAPipe) {
    // A file a job left at the pipe's path gives way to a new FIFO.
    writer.reset();
    pump.reset();
    fs::remove(fifo());
    std::ofstream(fifo()) << "not a pipe";
    auto refused = open_pipe(fifo());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), fifo().string() + " is not a pipe");
    auto made = make_pipe(fifo());
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_TRUE(fs::is_fifo(fifo()));
    EXPECT_EQ(fs::status(fifo()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace orvane::jobs
