#include "leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::leftovers {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = testing::start({.args = {"/bin/true"}}).pid;
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    return pid;
}

TEST(Leftovers, TheStartRemovesWhatCutWritesLeftWhereTheStationWritesAndNothingElse) {
    testing::TempDir temp;
    const fs::path data = temp.path() / "data";
    const fs::path config = temp.path() / "etc" / "config.json";
    const auto dead = "-" + std::to_string(ended_process()) + "-1";
    const auto alive = "-" + std::to_string(::getppid()) + "-1";
    // What a killed writer of each kind left, in each place the station writes whole files.
    const std::vector<fs::path> left = {
        temp.path() / "etc" / ("config.json.tmp" + dead),
        data / ("slack-names.tmp" + dead),
        data / "run" / ("handoff.tmp" + dead),
        data / "run" / "no-browser" / ("open.tmp" + dead),
        data / "mesh" / ("cloud.tmp" + dead),
        data / "mesh" / ("secret.tmp" + dead),
        data / "archive" / "threads" / ("12.jsonl.tmp" + dead),
        data / "archive" / "transcripts" / ("s-1.jsonl.tmp" + dead),
        data / "jobs" / "bin" / ("orvane-job.tmp" + dead),
        data / "remote" / "outgoing" / ("k.tmp" + dead),
        data / "remote" / "incoming" / "t1" / ("task.tmp" + dead),
        data / "homes" / "p1" / (".credentials.json" + dead),
        data / "agent" / "skills" / "orvane-jobs" / ("SKILL.tmp" + dead),
        data / "thumbs" / ("0a1b.part" + dead),
        // An older station's thumbnail writer named its temporaries by mkstemp.
        data / "thumbs" / "0a1b.jpg.part.Xy12Zw",
    };
    // A live writer's file, the files themselves, and lookalikes elsewhere stay.
    const std::vector<fs::path> kept = {
        config,
        temp.path() / "etc" / ("config.json.tmp" + alive),
        data / "mesh" / "cloud.json",
        data / "thumbs" / "0a1b.jpg",
        data / "thumbs" / "0a1b.jpg.part.Xy12",
        data / "run" / "deeper" / ("x.tmp" + dead),
        data / "sessions" / "c" / "s" / "workspace" / ("notes.tmp" + dead),
    };
    for (const auto& group : {left, kept})
        for (const auto& path : group) {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "token";
        }
    EXPECT_EQ(sweep(data, config), left.size());
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // An empty data directory is nothing to do.
    EXPECT_EQ(sweep(temp.path() / "new", temp.path() / "new" / "config.json"), 0u);
}

}  // namespace
}  // namespace orvane::leftovers
