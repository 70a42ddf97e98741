#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RunStore, DatabaseOfAnotherVersionStopsTheStart) {
    std::string tmpl = (fs::temp_directory_path() / "orvane-run-store-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "app");
    auto db_path = (dir / "data" / "tovik.db").string();
    {
        auto db = orvane::sqlite::Db::open(db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE sessions (key TEXT PRIMARY KEY); PRAGMA user_version = 11;"));
    }
    std::string command = std::string(ORVANE_STATION_BIN) + " run --app '" + (dir / "app").string() + "' --data '" +
                          (dir / "data").string() + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find(db_path + " has schema version 11; this station uses 12. Move its data by hand, or move it aside."),
              std::string::npos)
        << out;
    fs::remove_all(dir);
}

}  // namespace
