// The start ends the runtime process groups that an earlier station process left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "process_run.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;

namespace {

// A `setsid sleep` whose parent shell has gone, as a crashed station leaves its children.
pid_t orphan_group_leader() {
    auto o = run({{"/bin/sh", "-c", "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {}});
    return std::stoi(o.out);
}

// Running (not gone, not a zombie that nobody collected).
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

TEST(RunReap, StaleRuntimeGroupsAreEndedAndForgottenJobsStay) {
    TempDir dir;
    fs::path data = fs::path(dir.path()) / "data", app = fs::path(dir.path()) / "app";
    fs::create_directories(data);
    fs::create_directories(app);
    pid_t stale = orphan_group_leader(), job = orphan_group_leader();
    {
        auto store = store::Store::open((data / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_TRUE((*store)->record_process(stale, store::now_ms(), "claude", "claude left behind"));
        ASSERT_TRUE((*store)->record_process(job, store::now_ms(), "job", "a job"));
    }

    auto running = start({{ORVANE_STATION_BIN, "run", "--app", app.string(), "--data", data.string(), "--port", "0"},
                          {{"NO_COLOR", "1"}, {"HOME", dir.path()}, {"ORVANE_CONFIG", std::nullopt}}});
    // The record goes once the group has been ended.
    auto store = store::Store::open((data / "tovik.db").string());
    ASSERT_TRUE(store);
    std::vector<store::ProcessRow> rows;
    EXPECT_TRUE(orvane::testing::eventually([&] {
        rows = (*store)->list_processes().value_or(std::vector<store::ProcessRow>{});
        return rows.size() == 1;
    }));
    EXPECT_FALSE(runs(stale));
    EXPECT_TRUE(runs(job));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().pgid, job);
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("reaping process group left by a previous run pgid=" + std::to_string(stale) +
                         " label=\"claude left behind\""),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("reaped runtime processes left by a previous run count=1"), std::string::npos) << o.out;
    ::kill(-job, SIGKILL);
}

}  // namespace
