#include "mesh_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/task_group.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "server.hpp"

namespace fs = std::filesystem;
using orvane::mesh_file::MeshFile;

namespace {

TEST(MeshFileStatus, ReadsTheStateAndTextsOfTheRecord) {
    struct Case {
        std::optional<std::string> content;
        std::string state;
        std::optional<std::string> origin;
        std::optional<std::uint64_t> removed;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "off", std::nullopt, std::nullopt},
             {"not json", "off", std::nullopt, std::nullopt},
             {"{}", "running", std::nullopt, std::nullopt},
             {"[1]", "running", std::nullopt, std::nullopt},
             {R"({"origin":"https://c","removed_at":5})", "removed", "https://c", 5},
             {R"({"origin":7,"removed_at":"5"})", "running", std::nullopt, std::nullopt},
             {R"({"removed_at":1.5})", "running", std::nullopt, std::nullopt},
             {R"({"removed_at":-1})", "running", std::nullopt, std::nullopt},
         }) {
        auto s = MeshFile::status_of(c.content);
        EXPECT_EQ(s.state, c.state) << c.content.value_or("(none)");
        EXPECT_EQ(s.origin, c.origin) << c.content.value_or("(none)");
        EXPECT_EQ(s.removedAt, c.removed) << c.content.value_or("(none)");
    }
    auto s = MeshFile::status_of(R"({"workspace":"w1","workspace_name":"Team","name":"mac","station":"s"})");
    EXPECT_EQ(s.workspaceId, "w1");
    EXPECT_EQ(s.workspace, "Team");
    EXPECT_EQ(s.name, "mac");
    EXPECT_EQ(s.station, "s");
}

TEST(MeshFilePoll, AnnouncesContentChangesOnceAndIgnoresIdenticalRewrites) {
    orvane::testing::TempDir dir;
    fs::create_directories(fs::path(dir.path()) / "mesh");
    auto file = fs::path(dir.path()) / "mesh" / "cloud.json";
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        using orvane::testing::eventually;
        using orvane::testing::sleep_for;
        constexpr std::chrono::seconds kLimit{20};
        orvane::TaskGroup tasks(io.get_executor(), "test");
        auto source = MeshFile::create(tasks, dir.path(), std::chrono::milliseconds(20));
        auto changes = source->changes();
        co_await sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(changes.has_changed()) << "no file and none later announces nothing";

        std::ofstream(file) << R"({"origin":"o"})";
        EXPECT_TRUE(co_await eventually([&] { return changes.has_changed(); }, kLimit, boost::asio::use_awaitable));
        changes.borrow_and_update();
        EXPECT_EQ(source->status().state, "running");

        std::ofstream(file) << R"({"origin":"o"})";
        // Several polls of the rewritten file: none may announce it.
        co_await sleep_for(std::chrono::milliseconds(80));
        EXPECT_FALSE(changes.has_changed()) << "identical bytes announce nothing";

        fs::remove(file);
        EXPECT_TRUE(co_await eventually([&] { return changes.has_changed(); }, kLimit, boost::asio::use_awaitable));
        EXPECT_EQ(source->status().state, "off");

        // The poll ends with its owner's group, though the source is still there.
        EXPECT_EQ(tasks.running(), 1u);
        EXPECT_EQ(co_await tasks.shutdown(kLimit), 0u);
    });
}

TEST(OutWhy, NamesTheWorkspaceWhenKnown) {
    orvane::membership::MeshStatus removed{.state = "removed", .workspace = "Team"};
    EXPECT_EQ(orvane::server::out_why(removed), "the station was removed from its workspace (Team)");
    removed.workspace.reset();
    EXPECT_EQ(orvane::server::out_why(removed), "the station was removed from its workspace");
    EXPECT_EQ(orvane::server::out_why(orvane::membership::MeshStatus{}), "the station is in no workspace");
}

}  // namespace
