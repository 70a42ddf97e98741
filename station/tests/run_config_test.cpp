// The station refuses to run on a configuration that fails its checks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string err;
};

Outcome run_station(const fs::path& data, const std::string& env) {
    fs::path err = data / "stderr.txt";
    std::string cmd = env + " '" ORVANE_STATION_BIN "' run --app '" + data.string() + "' --data '" + data.string() +
                      "' 2>'" + err.string() + "' >/dev/null";
    int rc = std::system(cmd.c_str());
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text.str()};
}

TEST(RunConfig, RefusesAConfigurationThatFailsItsChecks) {
    char tmpl[] = "/tmp/run-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path data = tmpl;
    std::ofstream(data / "config.json") << R"({"profiles":[{"id":"p","home":"","runtime":"claude"}]})";
    auto in_data = run_station(data, "env -u ORVANE_CONFIG -u TOVIK_CONFIG");
    EXPECT_EQ(in_data.status, 1);
    EXPECT_EQ(in_data.err, "Error: profile p: home is required\n");

    std::ofstream(data / "other.json") << R"({"maxNudges":-1})";
    auto named = run_station(data, "ORVANE_CONFIG='" + (data / "other.json").string() + "'");
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "Error: invalid value: integer `-1`, expected u32 at line 1 column 15\n");
    fs::remove_all(data);
}

}  // namespace
