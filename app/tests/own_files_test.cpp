// The verdicts on the files the station sends: by the descriptor opened, and by every place a path
// passes through.
#include "own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace orvane::own_files {
namespace {

namespace fs = std::filesystem;

// A data directory with a file in its mesh folder and a profile's login, and a workspace beside.
class Own : public testing::InTempDir {
protected:
    void SetUp() override {
        fs::create_directories(dir / "data/mesh");
        fs::create_directories(dir / "data/homes/p1");
        fs::create_directories(dir / "work");
        put(dir / "data/config.json", "{}");
        put(dir / "data/mesh/peers.json", "peers");
        put(dir / "data/homes/p1/.credentials.json", "login");
        put(dir / "work/plain.txt", "plain");
        own = OwnFiles(Station{dir / "data", {dir / "data/homes/p1"}, {}});
    }
    OwnFiles own;
};

TEST_F(Own, JudgesWhatWasOpened) {
    // Second names made in the workspace: of a mesh file (found by its folder), of the
    // configuration (a listed file) and of a plain file.
    fs::create_hard_link(dir / "data/mesh/peers.json", dir / "work/peers");
    fs::create_hard_link(dir / "data/config.json", dir / "work/cfg");
    fs::create_hard_link(dir / "work/plain.txt", dir / "work/twin");
    put(dir / "work/alone.txt", "alone");
    struct Case {
        fs::path path;
        bool single_link;
        std::optional<Refusal> verdict;
    };
    const Case cases[] = {
        {dir / "work/alone.txt", true, std::nullopt},
        {dir / "work/twin", false, std::nullopt},
        {dir / "work/twin", true, Refusal::linked},
        {dir / "work/peers", false, Refusal::own},
        {dir / "work/cfg", false, Refusal::own},
        {dir / "data/homes/p1/.credentials.json", false, Refusal::own},
        {"/proc/self/status", false, Refusal::system},
        {"/sys/kernel/uevent_seqnum", false, Refusal::system},
        {"/dev/null", false, Refusal::not_file},
        {dir / "work", false, Refusal::not_file},
    };
    for (const auto& c : cases) {
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        posix::UniqueFd owned(fd);
        struct stat st {};
        EXPECT_EQ(own.judge(fd, st, c.single_link), c.verdict) << c.path;
    }
}

TEST_F(Own, FollowsAPathThroughEveryPlaceItPasses) {
    // A link to the profile's home, a link whose text climbs back out of a listed folder, a link
    // chain to /proc and a link to a plain file.
    fs::create_directory_symlink(dir / "data/homes/p1", dir / "work/home");
    fs::create_directory_symlink(dir / "data/mesh", dir / "work/m");
    fs::create_symlink("m/../config.json", dir / "work/climb");
    fs::create_directory_symlink("/proc/self", dir / "work/me");
    fs::create_symlink("me/cwd", dir / "work/cwd");
    fs::create_symlink("plain.txt", dir / "work/fine");
    struct Case {
        fs::path path;
        std::optional<Refusal> verdict;
    };
    const Case cases[] = {
        {dir / "work/fine", std::nullopt},
        {dir / "work/./sub/../plain.txt", std::nullopt},
        {dir / "data/slack-names.json", std::nullopt},
        {dir / "work/home/anything", Refusal::own},
        {dir / "work/climb", Refusal::own},
        {dir / "work/m/../plain.txt", Refusal::own},
        {dir / "work/cwd/plain.txt", Refusal::system},
        {"/sys/kernel/uevent_seqnum", Refusal::system},
    };
    for (const auto& c : cases) EXPECT_EQ(own.on_the_way(c.path), c.verdict) << c.path;
}

}  // namespace
}  // namespace orvane::own_files
