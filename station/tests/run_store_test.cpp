#include <gtest/gtest.h>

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

}  // namespace
