// The station refuses to run on a configuration that fails its checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process_run.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace {

Outcome run_station(const fs::path& data, std::optional<std::string> config_var) {
    return run(Launch{{ORVANE_STATION_BIN, "run", "--app", data.string(), "--data", data.string(), "--port", "0"},
                      {{"NO_COLOR", "1"}, {"ORVANE_CONFIG", config_var}, {"TOVIK_CONFIG", std::nullopt}}});
}

TEST(RunConfig, RefusesAConfigurationThatFailsItsChecks) {
    TempDir dir;
    fs::path data = dir.path();
    std::ofstream(data / "config.json") << R"({"profiles":[{"id":"p","home":"","runtime":"claude"}]})";
    auto in_data = run_station(data, std::nullopt);
    EXPECT_EQ(in_data.status, 1);
    EXPECT_NE(in_data.out.find("the station did not start error=\"profile p: home is required\""), std::string::npos)
        << in_data.out;

    std::ofstream(data / "other.json") << R"({"maxNudges":-1})";
    auto named = run_station(data, (data / "other.json").string());
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.out.find("invalid value: integer `-1`, expected u32 at line 1 column 15"), std::string::npos)
        << named.out;
}

}  // namespace
