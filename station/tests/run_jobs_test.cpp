// Background jobs in the running station: a job cut off by a restart is started again and talks
// back through the real door, a job that went on through a restart is followed, and leaving the
// workspace stops the jobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloud.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;

namespace {

constexpr const char* kJob = "job_0a1b2c3d";

// A station in a workspace with session s1 and one job left "running" with no process, as a
// station process that ended with the machine leaves it.
class RunJobs : public ::testing::Test {
protected:
    // `joined`: mesh/cloud.json puts the station in a workspace. `pgid`: the job's process group
    // as an earlier station process recorded it.
    void seed(const std::string& command, bool joined = true, std::optional<pid_t> pgid = std::nullopt) {
        fs::create_directories(r.data());
        fs::create_directories(work);
        if (joined) join_workspace(r.data());
        auto s = store::Store::open(db());
        ASSERT_TRUE(s) << s.error().full();
        ASSERT_TRUE((*s)->insert_session(session_row("s1")));
        store::JobRow job;
        job.id = kJob;
        job.session = "s1";
        job.name = "build";
        job.command = command;
        job.cwd = work.string();
        // A job's processes are found by its token machine-wide: tests that run side by side must not
        // share one.
        job.token = "0123456789abcdef" + std::to_string(::getpid());
        job.state = "running";
        job.started_at = store::now_ms();
        job.log = (r.data() / "jobs" / "logs" / (std::string(kJob) + ".log")).string();
        if (pgid) {
            job.pgid = *pgid;
            ASSERT_TRUE((*s)->record_process(*pgid, store::now_ms(), "job", "job: build"));
        }
        ASSERT_TRUE((*s)->insert_job(job));
    }
    // Sets `removed_at` in mesh/cloud.json, as the cloud's removal leaves it.
    void remove_from_workspace() {
        auto state = station::parse_cloud_state(slurp((r.data() / "mesh" / "cloud.json").string()));
        ASSERT_TRUE(state) << state.error().full();
        state->removed_at = 1;
        ASSERT_TRUE(station::write_cloud_json(r.data(), *state));
    }

    std::string db() const { return (r.data() / "tovik.db").string(); }
    // The job's row as the running station keeps it.
    store::JobRow job() {
        if (!reader) reader = *store::Store::open(db());
        auto row = reader->get_job(kJob);
        return row && *row ? **row : store::JobRow{};
    }
    std::string log_text() { return slurp((r.data() / "jobs" / "logs" / (std::string(kJob) + ".log")).string()); }
    Outcome stop(Running& running) {
        ::kill(running.pid, SIGTERM);
        auto o = finish(running);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        return o;
    }

    StationDir r;
    fs::path work = r.dir.path() / "work";
    std::shared_ptr<store::Store> reader;
};

// The processes of the group other than its leader (the wrapper shell): the job's command.
std::vector<pid_t> command_of(pid_t pgid) {
    auto members = group_members(pgid);
    std::erase(members, pgid);
    return members;
}

TEST_F(RunJobs, AJobCutOffByARestartIsStartedAgainAndItsNoticeIsStored) {
    seed("orvane-job notify built; exit 3");
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(eventually([&] { return job().state == "exited"; }));
    auto ended = job();
    EXPECT_EQ(ended.exit_code, 3);
    EXPECT_EQ(ended.restarts, 1);
    auto notices = reader->job_notices(kJob, 50);
    ASSERT_TRUE(notices);
    ASSERT_EQ(notices->size(), 1u);
    EXPECT_EQ(notices->front().text, "built");
    EXPECT_EQ(slurp((r.data() / "jobs" / "exit" / kJob).string()), "3");
    stop(running);
}

TEST_F(RunJobs, AJobThatWentOnThroughARestartIsFollowedAndItsEndReadFromItsExitFile) {
    seed("sleep 30");
    auto first = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(eventually([&] { return job().pgid.has_value(); }));
    const auto pgid = static_cast<pid_t>(*job().pgid);
    stop(first);
    // The station's stop leaves the job running, and its row as it was.
    EXPECT_TRUE(group_runs(pgid));
    EXPECT_EQ(job().state, "running");

    auto second = start(r.launch({"--port", "0"}));
    // Up means the jobs were taken up.
    ASSERT_TRUE(r.wait_up(second.pid));
    auto command = command_of(pgid);
    ASSERT_FALSE(command.empty());
    for (pid_t pid : command) ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return job().state == "exited"; }));
    EXPECT_EQ(job().exit_code, 128 + SIGTERM);
    EXPECT_EQ(job().restarts, 1);
    auto o = stop(second);
    EXPECT_NE(o.out.find("job went on through the restart; following it again job=" + std::string(kJob) +
                         " pgid=" + std::to_string(pgid)),
              std::string::npos)
        << o.out;
}

TEST_F(RunJobs, RemovalFromTheWorkspaceStopsTheRunningJob) {
    seed("sleep 30");
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(eventually([&] { return job().pgid.has_value(); }));
    const auto pgid = static_cast<pid_t>(*job().pgid);

    remove_from_workspace();
    ASSERT_TRUE(eventually([&] { return job().state == "stopped"; }));
    EXPECT_TRUE(eventually([&] {
        return log_text().ends_with("\n[orvane] stopped: the station was removed from its workspace (Acme)\n");
    })) << log_text();
    EXPECT_FALSE(group_runs(pgid));
    auto o = stop(running);
    EXPECT_NE(o.out.find("stopping a job job=" + std::string(kJob) +
                         " why=\"the station was removed from its workspace (Acme)\""),
              std::string::npos)
        << o.out;
}

TEST_F(RunJobs, AStationThatStartsRemovedStopsTheJobsAnEarlierProcessLeftRunning) {
    auto o = run({{"/bin/sh", "-c", "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {}});
    const pid_t pgid = std::stoi(o.out);
    seed("sleep 60", true, pgid);
    remove_from_workspace();
    auto running = start(r.launch({"--port", "0"}));
    // The stop comes before the station is up.
    ASSERT_TRUE(r.wait_up(running.pid));
    EXPECT_EQ(job().state, "stopped");
    EXPECT_FALSE(group_runs(pgid));
    EXPECT_EQ(log_text(), "\n[orvane] stopped: the station was removed from its workspace (Acme)\n");
    EXPECT_TRUE(reader->list_processes()->empty());
    auto out = stop(running).out;
    EXPECT_NE(out.find("ending a job an earlier station left running job=" + std::string(kJob)), std::string::npos)
        << out;
}

TEST_F(RunJobs, AStationOutOfItsWorkspaceTakesTheJobsUpWhenItJoins) {
    seed("sleep 30", false);
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    EXPECT_EQ(job().pgid, std::nullopt);
    join_workspace(r.data());
    ASSERT_TRUE(eventually([&] { return job().pgid.has_value(); }));
    const auto pgid = static_cast<pid_t>(*job().pgid);
    EXPECT_EQ(job().restarts, 1);
    stop(running);
    ::kill(-pgid, SIGKILL);
}

}  // namespace
