#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include "base/sqlite.hpp"
#include "station_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RunStore, DatabaseOfAnotherVersionStopsTheStart) {
    orvane::testing::StationDir r;
    fs::create_directories(r.data());
    auto db_path = (r.data() / "tovik.db").string();
    {
        auto db = orvane::sqlite::Db::open(db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE sessions (key TEXT PRIMARY KEY); PRAGMA user_version = 11;"));
    }
    auto o = orvane::testing::run(r.launch({"--port", "0"}));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find(db_path + " has schema version 11; this station uses 12. Move its data by hand, or move it aside."),
              std::string::npos)
        << o.out;
}

TEST(RunStore, TheDatabaseLivesInTheDataDirectoryWhateverBytesItsPathHolds) {
    orvane::testing::StationDir r;
    r.set_data(r.dir.path() / "d\xff\xfe");  // not UTF-8
    auto running = orvane::testing::start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    ::kill(running.pid, SIGTERM);
    auto o = orvane::testing::finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(fs::exists(r.data() / "tovik.db"));
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(r.dir.path())) made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"app", "d\xff\xfe"})) << "nothing is made beside the data directory";
}

}  // namespace
