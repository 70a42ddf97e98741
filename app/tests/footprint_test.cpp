#include "footprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_dir.hpp"

namespace orvane::footprint {
namespace {

namespace fs = std::filesystem;

class Footprint : public orvane::testing::InTempDir {
protected:
    static std::uint64_t blocks(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    void file(const fs::path& p, std::size_t bytes) {
        fs::create_directories(p.parent_path());
        put(p, std::string(bytes, 'x'));
    }
};

TEST_F(Footprint, RebuildableByNameAndWhatTheParentHolds) {
    struct Case {
        std::string path;
        std::vector<std::string> beside;
        bool rebuildable;
    };
    const std::vector<Case> cases = {
        {"a/node_modules", {}, true},
        {"a/__pycache__", {}, true},
        {"a/.next", {}, true},
        {"a/.turbo", {}, true},
        {"b/target", {"Cargo.toml"}, true},
        {"c/target", {}, false},
        {"d/Target", {"Cargo.toml"}, false},
        {"e/.gradle", {"build.gradle.kts"}, true},
        {"f/build", {"settings.gradle"}, false},
        {"g/build", {"build.gradle"}, true},
        {"h/src", {"Cargo.toml"}, false},
    };
    for (const auto& c : cases) {
        auto p = dir / c.path;
        fs::create_directories(p);
        for (const auto& b : c.beside) put(p.parent_path() / b, "");
        EXPECT_EQ(rebuildable(p), c.rebuildable) << c.path;
    }
}

TEST_F(Footprint, MeasureListsTheOuterRebuildableDirectoriesOnly) {
    auto room = dir / "room";
    file(room / "node_modules" / "a.js", 10'000);
    file(room / "node_modules" / "x" / "node_modules" / "b.js", 10'000);
    file(room / "app" / "Cargo.toml", 10);
    file(room / "app" / "target" / "debug" / "bin", 20'000);
    file(room / "src" / "main.rs", 5'000);
    // A symbolic link to a big directory counts only itself and is never listed.
    file(dir / "big" / "blob", 200'000);
    fs::create_directory_symlink(dir / "big", room / "node_modules_link");
    fs::create_directory_symlink(dir / "big", room / "src" / "node_modules");
    // Two hard links to one file count it once.
    file(room / "src" / "data", 50'000);
    fs::create_hard_link(room / "src" / "data", room / "src" / "data2");

    auto m = measure_room(room);
    ASSERT_EQ(m.rebuildable.size(), 2u);
    std::map<fs::path, std::uint64_t> listed(m.rebuildable.begin(), m.rebuildable.end());
    ASSERT_TRUE(listed.contains(room / "node_modules"));
    ASSERT_TRUE(listed.contains(room / "app" / "target"));
    EXPECT_GE(listed[room / "node_modules"], blocks(room / "node_modules" / "a.js") +
                                                   blocks(room / "node_modules" / "x" / "node_modules" / "b.js"));
    EXPECT_GE(listed[room / "app" / "target"], blocks(room / "app" / "target" / "debug" / "bin"));
    EXPECT_LT(m.total, blocks(dir / "big" / "blob"));
    EXPECT_LT(m.total, listed[room / "node_modules"] + listed[room / "app" / "target"] + 2 * blocks(room / "src" / "data"));
    EXPECT_GE(m.total, listed[room / "node_modules"] + listed[room / "app" / "target"] + blocks(room / "src" / "data"));
    // A rebuildable name at the top is not listed; a missing path counts nothing.
    EXPECT_TRUE(measure_room(room / "app" / "target").rebuildable.empty());
    EXPECT_EQ(measure_room(dir / "missing").total, 0u);
}

TEST(RoomOf, OnlyAWorkspaceUnderSessions) {
    const fs::path root = "/d";
    struct Case {
        fs::path workspace;
        std::optional<fs::path> room;
    };
    const std::vector<Case> cases = {
        {"/d/sessions/abc/workspace", fs::path("/d/sessions/abc")},
        {"/d/sessions/a/b/workspace", fs::path("/d/sessions/a/b")},
        {"/d/sessions-old/abc/workspace", std::nullopt},
        {"/d/sessions/abc/work", std::nullopt},
        {"/d/sessions/workspace", std::nullopt},
        {"/elsewhere/sessions/abc/workspace", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(room_of(root, c.workspace), c.room) << c.workspace;
}

}  // namespace
}  // namespace orvane::footprint
