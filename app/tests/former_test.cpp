#include "former.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process_run.hpp"

namespace fs = std::filesystem;

namespace {

TEST(ClaudeProjectName, ReplacesEveryNonAlphanumericCharacterOnce) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"/Users/a/.orvane", "-Users-a--orvane"},
                                           {"/tmp/caf\xC3\xA9/x", "-tmp-caf--x"},
                                           {"/a/\xE4\xB8\xAD\xE6\x96\x87", "-a---"},
                                           {"A_z-9", "A-z-9"},
                                           {"/bad\xFFx", "-bad-x"}})
        EXPECT_EQ(orvane::former::claude_project_name(c.in), c.out) << c.in;
}

TEST(FormerPath, MapsPathsInsideTheNewDirectoryOnly) {
    EXPECT_EQ(orvane::former::former_path("/h", "/h/.orvane/homes/p"), fs::path("/h/.tovik/homes/p"));
    EXPECT_EQ(orvane::former::former_path("/h", "/h//.orvane/"), fs::path("/h/.tovik"));
    EXPECT_EQ(orvane::former::former_path("/h", "/h/.orvanex/p"), std::nullopt);
    EXPECT_EQ(orvane::former::former_path("/h", "/other"), std::nullopt);
}

TEST(LinkClaudeProjects, LinksOldNamesUnderTheNewName) {
    orvane::testing::TempDir home;
    fs::path h = home.path();
    fs::path data = h / ".orvane";
    fs::path former = h / ".tovik";
    std::string old_name = orvane::former::claude_project_name(former.string());
    std::string new_name = orvane::former::claude_project_name(data.string());
    fs::path root = data / "transcripts" / "claude";
    fs::create_directories(root / (old_name + "-work-x"));
    fs::create_directories(root / (old_name + "x"));
    fs::create_directories(root / old_name);
    fs::create_directories(data / "homes" / "p1" / "projects" / (old_name + "-y"));
    fs::create_symlink(data, former);

    orvane::former::link_claude_projects(data, former);

    EXPECT_EQ(fs::read_symlink(root / (new_name + "-work-x")), fs::path(old_name + "-work-x"));
    EXPECT_EQ(fs::read_symlink(root / new_name), fs::path(old_name));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / (new_name + "x"))));
    EXPECT_TRUE(fs::is_symlink(data / "homes" / "p1" / "projects" / (new_name + "-y")));
    // A second pass leaves what is there.
    orvane::former::link_claude_projects(data, former);
}

TEST(DataDir, ExplicitOtherDirectoryNeverMoves) {
    orvane::testing::TempDir home;
    fs::path h = home.path();
    fs::create_directories(h / ".tovik");
    EXPECT_EQ(orvane::former::data_dir(h, h / "custom"), h / "custom");
    EXPECT_TRUE(fs::is_directory(h / ".tovik"));
    EXPECT_FALSE(fs::is_symlink(h / ".tovik"));
    // Naming the former directory behaves as no option at all: the move happens.
    EXPECT_EQ(orvane::former::data_dir(h, h / ".tovik/"), h / ".orvane");
    EXPECT_TRUE(fs::is_symlink(h / ".tovik"));
}

TEST(DataDir, NeitherDirectoryExistsCreatesNothing) {
    orvane::testing::TempDir home;
    EXPECT_EQ(orvane::former::data_dir(home.path(), std::nullopt), fs::path(home.path()) / ".orvane");
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".orvane"));
}

}  // namespace
