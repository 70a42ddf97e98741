// The stop signals as a running station takes them.
#include "stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process_run.hpp"
#include "station_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace orvane::station {
namespace {

// The signals a thread blocks, from its /proc status; nothing when the thread is gone.
std::optional<std::uint64_t> blocked_by(const fs::path& status) {
    std::istringstream in(slurp(status.string()));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
    return std::nullopt;
}

// A stop signal that reached a thread which does not block it would end the station by its
// default action, without a stop, or be taken where a hand-over's exec loses it: every thread
// blocks both, and the loop reads them.
TEST(StopSignals, EveryThreadOfARunningStationBlocksThem) {
    StationDir r;
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    const std::uint64_t stops = 1ULL << (SIGTERM - 1) | 1ULL << (SIGINT - 1);
    std::size_t threads = 0;
    std::vector<std::string> unblocked;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(running.pid) + "/task")) {
        const auto blocked = blocked_by(task.path() / "status");
        if (!blocked) continue;
        ++threads;
        if ((*blocked & stops) != stops) unblocked.push_back(task.path().filename().string());
    }
    EXPECT_GT(threads, 1u);
    EXPECT_TRUE(unblocked.empty()) << ::testing::PrintToString(unblocked);

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    const auto asked = o.out.find("asked to stop signal=SIGTERM");
    ASSERT_NE(asked, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("stopping", asked), std::string::npos) << o.out;
}

}  // namespace
}  // namespace orvane::station
