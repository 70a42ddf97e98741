// The running station applies the connects of its configuration when it is in a workspace, and
// says so when none runs; out of a workspace it applies nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace {

constexpr const char* kNoConnect = "no connect is connected; add or enable one in the workspace's settings";

// Runs the station until it is up, stops it and answers what it logged.
std::string run_once(const StationDir& r) {
    auto running = start(r.launch({"--port", "0"}));
    EXPECT_TRUE(r.wait_up(running.pid));
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return o.out;
}

struct ConnectsCase {
    const char* name;
    bool in_workspace;
    const char* connects;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
};

TEST(RunConnects, AppliesInAWorkspaceAndWarnsWhenNoConnectRuns) {
    // A bot token of the wrong kind: the connect is refused before anything is asked of Slack.
    const char* one = R"([{"id":"c1","slack":{"appToken":"xapp-1-a","botToken":"xoxp-1"},"bind":{"runtime":"claude"}}])";
    const char* off = R"([{"id":"c1","enabled":false,"slack":{"appToken":"xapp-1-a","botToken":"xoxb-1"},)"
                      R"("bind":{"runtime":"claude"}}])";
    const std::vector<ConnectsCase> cases = {
        {"in a workspace, no connect", true, "[]", {kNoConnect}, {"failed to connect"}},
        {"in a workspace, every connect disabled", true, off, {kNoConnect}, {"failed to connect"}},
        {"in a workspace, a connect that cannot start", true, one, {"failed to connect connect=c1", "slack.botToken must be a bot token (xoxb-…)", kNoConnect}, {}},
        {"out of a workspace", false, one, {"its connects stay disconnected"}, {kNoConnect, "failed to connect"}},
    };
    for (const auto& c : cases) {
        StationDir r;
        fs::create_directories(r.data());
        std::ofstream(r.data() / "config.json") << R"({"connects":)" << c.connects << "}";
        if (c.in_workspace) join_workspace(r.data());
        auto out = run_once(r);
        for (const auto& want : c.logged) EXPECT_NE(out.find(want), std::string::npos) << c.name << ": " << want << "\n" << out;
        for (const auto& never : c.not_logged)
            EXPECT_EQ(out.find(never), std::string::npos) << c.name << ": " << never << "\n" << out;
    }
}

}  // namespace
