// Job processes: how a job's end is recorded and reported, how a service is started again, and
// how jobs are stopped, one at a time or all together, and after the service closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "jobs_fixture.hpp"
#include "process_run.hpp"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using testing::JobsTest;
using testing::marked_orphan;
using testing::orphan_group;

TEST_F(JobsTest, ACommandsExitIsRecordedKeptInItsExitFileAndReported) {
    auto job = start("exit 3");
    EXPECT_EQ(job.state, "running");
    ASSERT_TRUE(job.pgid);
    EXPECT_EQ(job.restarts, 0);
    ASSERT_TRUE(told_at_least(1));
    // Without output the report has no lines part.
    EXPECT_EQ(told.lines, std::vector<std::string>{"s1: Job \"exit\" (" + job.id + ") ended with exit code 3."});
    auto ended = row(job.id);
    EXPECT_EQ(ended.state, "exited");
    EXPECT_EQ(ended.exit_code, 3);
    EXPECT_EQ(ended.pgid, std::nullopt);
    EXPECT_TRUE(ended.ended_at);
    EXPECT_EQ(orvane::testing::slurp(jobs->dir().exit_file(job.id).string()), "3");
    EXPECT_FALSE(jobs->runs(job.id));
    EXPECT_TRUE(store->list_processes()->empty());
}

TEST_F(JobsTest, TheReportQuotesTheLastTwentyLinesOfTheLog) {
    auto job = start("for i in $(seq 1 25); do echo line $i; done; printf 'err\\r\\n' >&2");
    ASSERT_TRUE(told_at_least(1));
    std::string lines;
    for (int i = 7; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(told.lines.front(), "s1: Job \"for\" (" + job.id + ") ended with exit code 0.\nIts last lines:\n```\n" +
                                      lines + "err\n```");
}

TEST_F(JobsTest, AJobsEnvironmentNamesItAndItsServicePort) {
    auto job = start("echo \"$ORVANE_JOB_ID $TOVIK_JOB_ID $PORT ${ORVANE_JOB_TOKEN:+token} $ORVANE_JOB_NOTIFY\"; "
                     "echo \"${PATH%%:*}\"; pwd",
                     5173);
    ASSERT_TRUE(told_at_least(1));
    EXPECT_EQ(orvane::testing::slurp(job.log),
              job.id + " " + job.id + " 5173 token \n" + jobs->dir().bin().string() + "\n" + fs::canonical(work).string() + "\n");
}

TEST_F(JobsTest, AWrapperKilledFromOutsideEndsWithASignalAndTakesItsGroupAlong) {
    auto job = start("sleep 30");
    ASSERT_TRUE(job.pgid);
    const auto pgid = static_cast<pid_t>(*job.pgid);
    ::kill(pgid, SIGKILL);
    ASSERT_TRUE(told_at_least(1));
    EXPECT_EQ(told.lines, std::vector<std::string>{"s1: Job \"sleep\" (" + job.id + ") ended with a signal."});
    EXPECT_EQ(row(job.id).exit_code, std::nullopt);
    // The command's sleep, left alone in the group, got SIGTERM.
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(pgid); }));
}

TEST_F(JobsTest, ProcessesAFinishedCommandLeftInItsGroupAreEnded) {
    auto job = start("sleep 30 & exit 0");
    const auto pgid = static_cast<pid_t>(*job.pgid);
    ASSERT_TRUE(told_at_least(1));
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(pgid); }));
}

// A daemon the command started in a session of its own ends with the job, before its end is told.
TEST_F(JobsTest, WhatAJobStartedOutsideItsGroupEndsWithIt) {
    auto job = start("setsid sh -c 'echo $$ > daemon.new; mv daemon.new daemon; exec sleep 300' "
                     "</dev/null >/dev/null 2>&1 & "
                     "while [ ! -s daemon ]; do sleep 0.05; done; exit 0");
    const pid_t daemon = written_pid(work / "daemon");
    ASSERT_TRUE(told_at_least(1));
    EXPECT_FALSE(proc::runs(daemon));
    EXPECT_EQ(row(job.id).state, "exited");
    ::kill(daemon, SIGKILL);
}

TEST_F(JobsTest, AServiceThatExitsAtOnceIsStartedAgainAfterLongerAndLongerDelays) {
    using std::chrono::seconds;
    auto job = start("exit 0", 5173);
    const std::string label = "Service \"exit\" (" + job.id + ", port 5173)";
    std::vector<std::chrono::milliseconds> waits;
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(told_at_least(i + 1)) << i;
        auto wait = restart_wait();
        ASSERT_TRUE(wait) << i;
        waits.push_back(*wait);
        // Each report names the wait that follows it.
        EXPECT_EQ(told.lines[i], fmt::format("s1: {} ended with exit code 0; the station starts it again in {} s.",
                                             label, std::chrono::duration_cast<seconds>(*wait).count()));
        EXPECT_EQ(row(job.id).restarts, static_cast<std::int64_t>(i));
        EXPECT_EQ(row(job.id).state, "exited");
        time.advance(*wait);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                             seconds(32), seconds(60), seconds(60)}));
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, "stopped");
}

TEST_F(JobsTest, AServiceThatRanAMinuteIsStartedAgainAtOnce) {
    auto job = start("echo up; sleep 30", 5173);
    const auto pgid = static_cast<pid_t>(*job.pgid);
    ASSERT_TRUE(until([&] { return orvane::testing::slurp(job.log) == "up\n"; }));
    time.advance(std::chrono::minutes(1));
    // The command ends from outside; its wrapper exits with the command's status.
    auto members = orvane::testing::group_members(pgid);
    std::erase(members, pgid);
    ASSERT_FALSE(members.empty());
    for (pid_t pid : members) ::kill(pid, SIGTERM);
    ASSERT_TRUE(told_at_least(1));
    // No delay part (the shell may add a line of its own about the signal).
    EXPECT_TRUE(told.lines[0].starts_with("s1: Service \"echo\" (" + job.id +
                                          ", port 5173) ended with exit code 143; the station starts it again.\nIts "
                                          "last lines:\n```\nup\n"))
        << told.lines[0];
    EXPECT_TRUE(until([&] { return row(job.id).restarts == 1; }));
    EXPECT_EQ(row(job.id).state, "running");
    EXPECT_TRUE(time.waits().empty());
    EXPECT_TRUE(loop.run(jobs->stop(job.id)));
}

TEST_F(JobsTest, AServiceThatCannotStartAgainFailsAndItsSessionIsTold) {
    auto job = seeded("job_gone", "running");
    job.port = 5173;
    job.cwd = (work / "removed").string();
    ASSERT_TRUE(store->insert_job(job));
    jobs->ended(job.id, 0, 1, std::chrono::seconds(1), false, false);
    ASSERT_EQ(restart_wait(), std::chrono::seconds(1));
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(told_at_least(2));
    EXPECT_TRUE(told.lines[1].starts_with("s1: Service \"seeded\" (job_gone, port 5173) could not be started again: "))
        << told.lines[1];
    EXPECT_EQ(row(job.id).state, "failed");
    EXPECT_EQ(row(job.id).exit_code, std::nullopt);
}

TEST_F(JobsTest, AStopEndsACommandThatIgnoresSigtermWithSigkillAndTellsNobody) {
    auto job = start("trap '' TERM; echo ready; sleep 60");
    const auto pgid = static_cast<pid_t>(*job.pgid);
    ASSERT_TRUE(until([&] { return orvane::testing::slurp(job.log) == "ready\n"; }));
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_TRUE(stopped->ended_at);
    EXPECT_FALSE(jobs->runs(job.id));
    EXPECT_TRUE(told.lines.empty());
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(pgid); }));
    EXPECT_TRUE(store->list_processes()->empty());
}

TEST_F(JobsTest, AStoppedServiceWaitingForItsRestartIsNeverStartedAgain) {
    auto job = start("exit 5", 5173);
    ASSERT_TRUE(told_at_least(1));
    ASSERT_TRUE(restart_wait());
    ASSERT_EQ(row(job.id).state, "exited");
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_EQ(stopped->exit_code, 5);
    // The restart task's wait ends, and it ends without starting it.
    time.advance(std::chrono::seconds(1));
    EXPECT_EQ(loop.run(jobs->settle(orvane::testing::kEventuallyLimit)), 0u);
    EXPECT_EQ(row(job.id).state, "stopped");
    EXPECT_EQ(row(job.id).restarts, 0);
    EXPECT_EQ(told.lines.size(), 1u);
}

// A stop answers once nothing of the job runs: a daemon in a session of its own and a child that
// ignores SIGTERM are both gone by then.
TEST_F(JobsTest, AStopAnswersOnceEverythingTheJobStartedIsGone) {
    auto job = start("setsid sh -c 'echo $$ > daemon; exec sleep 300' </dev/null >/dev/null 2>&1 & "
                     "sh -c 'trap \"\" TERM; echo $$ > stubborn; while :; do sleep 1; done' & wait");
    const pid_t daemon = written_pid(work / "daemon");
    const pid_t stubborn = written_pid(work / "stubborn");
    ASSERT_TRUE(until([&] { return ::getsid(daemon) == daemon; }));
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_FALSE(proc::runs(daemon));
    EXPECT_FALSE(proc::runs(stubborn));
    EXPECT_TRUE(told.lines.empty());
    ::kill(daemon, SIGKILL);
    ::kill(stubborn, SIGKILL);
}

// A job that ended, or was stopped or failed, may have left something running: its stop ends it.
TEST_F(JobsTest, AStopOfAnEndedJobEndsWhatStillRunsOfIt) {
    for (const std::string state : {"exited", "stopped", "failed"}) {
        auto job = seeded("job_" + state, state);
        // Unique on the machine, as a token is: tests run side by side.
        job.token = "token-" + state + "-" + std::to_string(::getpid());
        ASSERT_TRUE(store->insert_job(job));
        const pid_t left = marked_orphan(job.token);
        auto stopped = loop.run(jobs->stop(job.id));
        ASSERT_TRUE(stopped) << stopped.error().full();
        EXPECT_EQ(stopped->state, state == "failed" ? "failed" : "stopped") << state;
        EXPECT_FALSE(proc::runs(left)) << state;
        ::kill(left, SIGKILL);
    }
}

TEST_F(JobsTest, StoppingAnEndedJobChangesNothing) {
    auto failed = seeded("job_failed", "failed");
    ASSERT_TRUE(store->insert_job(failed));
    auto stopped = loop.run(jobs->stop(failed.id));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, failed);
    auto unknown = loop.run(jobs->stop("job_nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full(), "no job job_nope");
}

TEST_F(JobsTest, AStopEndsAGroupAnEarlierStationLeftRunning) {
    const pid_t pgid = orphan_group();
    ASSERT_TRUE(store->record_process(pgid, store::now_ms(), "job", "job: seeded"));
    auto job = seeded("job_left", "running");
    job.pgid = pgid;
    job.exit_code = 9;
    ASSERT_TRUE(store->insert_job(job));
    ASSERT_EQ(jobs->left_behind(pgid).value_or(store::ProcessRow{}).pgid, pgid);
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_EQ(stopped->exit_code, 9);
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(pgid); }));
    EXPECT_TRUE(store->list_processes()->empty());
}

TEST_F(JobsTest, AGroupThisProcessRunsIsNotLeftBehind) {
    auto job = start("sleep 30");
    EXPECT_EQ(jobs->left_behind(static_cast<std::int32_t>(*job.pgid)), std::nullopt);
    ASSERT_TRUE(store->record_process(4'000'001, store::now_ms(), "claude", "not a job"));
    EXPECT_EQ(jobs->left_behind(4'000'001), std::nullopt);
}

TEST_F(JobsTest, StopAllStopsRunningJobsAndWaitingServicesAndLeavesEndedOnesAlone) {
    auto running = start("sleep 30");
    auto service = start("exit 0", 5173);
    ASSERT_TRUE(told_at_least(1));
    auto ended = seeded("job_ended", "exited");
    ASSERT_TRUE(store->insert_job(ended));
    loop.run(jobs->stop_all("the station was removed from its workspace (Acme)"));
    const std::string line = "\n[orvane] stopped: the station was removed from its workspace (Acme)\n";
    for (const auto& j : {running, service}) {
        EXPECT_EQ(row(j.id).state, "stopped") << j.command;
        EXPECT_TRUE(orvane::testing::slurp(j.log).ends_with(line)) << j.command;
    }
    EXPECT_EQ(row(ended.id), ended);
    EXPECT_FALSE(fs::exists(ended.log));
    EXPECT_EQ(told.lines.size(), 1u);
}

TEST_F(JobsTest, StopByTellsAnAwakeSessionWhoStoppedTheJob) {
    auto job = start("sleep 30");
    auto stopped = loop.run(jobs->stop_by(job.id, "ann@example.com"));
    ASSERT_TRUE(stopped);
    // Session s1 was last active long ago.
    EXPECT_TRUE(told.lines.empty());
    ASSERT_TRUE(store->touch("s1"));
    auto again = start("sleep 30");
    ASSERT_TRUE(loop.run(jobs->stop_by(again.id, "ann@example.com")));
    EXPECT_EQ(told.lines, std::vector<std::string>{"s1: Job \"sleep\" (" + again.id +
                                                   ") was stopped by ann@example.com from orvane's page."});
}

TEST_F(JobsTest, AfterCloseAnEndIsNeitherRecordedNorToldAndNoServiceStartsAgain) {
    auto service = start("exit 0", 5173);
    ASSERT_TRUE(told_at_least(1));
    ASSERT_TRUE(restart_wait());
    auto job = start("sleep 30");
    close();
    close();
    time.advance(std::chrono::minutes(1));
    EXPECT_EQ(loop.run(jobs->settle(orvane::testing::kEventuallyLimit)), 0u);
    ::kill(-static_cast<pid_t>(*job.pgid), SIGKILL);
    jobs->ended(job.id, static_cast<std::int32_t>(*job.pgid), 0, std::chrono::seconds(1), true, false);
    EXPECT_EQ(row(job.id).state, "running");
    EXPECT_EQ(row(service.id).state, "exited");
    EXPECT_EQ(row(service.id).restarts, 0);
    EXPECT_EQ(told.lines.size(), 1u);
}

// ---- Output within the disk's budgets, and stops the store cannot write

TEST_F(JobsTest, AChattyJobsLogKeepsItsLatestPartWithinItsBound) {
    // Three times the bound, as fast as the machine writes.
    auto job = start("yes | head -c 50331648");
    ASSERT_TRUE(told_at_least(1));
    EXPECT_TRUE(told.lines[0].find("ended with exit code 0.\nIts last lines:\n```\ny\ny\n") != std::string::npos)
        << told.lines[0].substr(0, 200);
    const auto size = fs::file_size(job.log);
    EXPECT_LE(size, kLogBound);
    EXPECT_GT(size, kLogBound / 2);
    std::ifstream in(job.log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, "[orvane] earlier output was dropped here: a job's log keeps at most 16 MiB");
    EXPECT_EQ(second, "y");
    EXPECT_EQ(tail(job.log, 3), "y\ny\ny");
}

TEST_F(JobsTest, UnderTheDisksFloorAJobsOutputIsDroppedNoJobStartsAndTheJobsStillAnswer) {
    auto job = start("while :; do echo y; done");
    ASSERT_TRUE(until([&] { return fs::exists(job.log) && fs::file_size(job.log) > 0; }));

    // 2% of the disk's 1 TiB is its floor.
    space_free = std::uint64_t(100) << 20;
    auto refused = jobs->start_id("s1", "", "echo hi", work, std::nullopt, false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the data disk has 100 MiB free, under the 20971 MiB kept free: free some space before starting a job");
    EXPECT_EQ(store->list_jobs("s1")->size(), 1u);

    // Each round of the pump reads the room first, one round at a time: once two rounds began
    // after the change, every write of a round that still saw room is done.
    const int asked = space_reads;
    ASSERT_TRUE(until([&] { return space_reads >= asked + 2; }));
    const auto size = fs::file_size(job.log);
    const int later = space_reads;
    ASSERT_TRUE(until([&] { return space_reads >= later + 3; }));
    EXPECT_EQ(fs::file_size(job.log), size);

    auto listed = jobs->list("s1");
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_NE(listed->find("\"state\": \"running\""), std::string::npos);

    // With room again the log says what it lost, and the job stops as any job does.
    space_free = kDiskSize / 2;
    ASSERT_TRUE(until([&] {
        return orvane::testing::slurp(job.log).find("bytes of output were dropped here: the data disk was nearly full\n") !=
               std::string::npos;
    }));
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->state, "stopped");
}

// A store that cannot write (a full disk) is one that answers every write with an error.
void store_writes(store::Store& store, bool on) {
    ASSERT_TRUE(store.update_job(on ? "PRAGMA query_only = 0" : "PRAGMA query_only = 1", {}, "none"));
}

TEST_F(JobsTest, AJobStoppedWhileTheStoreCannotWriteIsNeverStartedAgain) {
    auto job = start("sleep 60");
    const auto pgid = static_cast<pid_t>(*job.pgid);
    store_writes(*store, false);
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(pgid); }));
    EXPECT_EQ(row(job.id).state, "running");
    EXPECT_TRUE(told.lines.empty());

    // The station process stops, and the next one starts with a store that writes again.
    close();
    EXPECT_EQ(loop.run(jobs->settle(orvane::testing::kEventuallyLimit)), 0u);
    store_writes(*store, true);
    auto next = Jobs::create(loop.io.get_executor(), store, pool, data(), told.fn(), nullptr, time.time(), output());
    ASSERT_TRUE(next) << next.error().full();
    jobs = *next;
    loop.run(jobs->relaunch());
    EXPECT_FALSE(jobs->runs(job.id));
    const auto after = row(job.id);
    EXPECT_EQ(after.state, "stopped");
    EXPECT_EQ(after.restarts, 0);
    EXPECT_FALSE(fs::exists(jobs->dir().stop_file(job.id)));
    EXPECT_TRUE(told.lines.empty());
}

TEST_F(JobsTest, AServiceStoppedWhileTheStoreCannotWriteIsNotStartedAgainAndItsStopIsWrittenLater) {
    auto job = start("exit 0", 5173);
    ASSERT_TRUE(told_at_least(1));
    ASSERT_EQ(restart_wait(), std::chrono::seconds(1));
    store_writes(*store, false);
    auto stopped = loop.run(jobs->stop(job.id));
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_TRUE(fs::exists(jobs->dir().stop_file(job.id)));

    // The restart's wait ends and starts nothing; the stop is written once the store writes again.
    time.advance(std::chrono::seconds(1));
    for (int i = 0; i < 20; ++i) loop.step(std::chrono::milliseconds(5));
    EXPECT_EQ(row(job.id).state, "exited");
    EXPECT_EQ(row(job.id).restarts, 0);
    store_writes(*store, true);
    const auto retry = restart_wait();
    ASSERT_TRUE(retry);
    time.advance(*retry);
    ASSERT_TRUE(until([&] { return row(job.id).state == "stopped"; }));
    EXPECT_EQ(row(job.id).restarts, 0);
    EXPECT_FALSE(fs::exists(jobs->dir().stop_file(job.id)));
    EXPECT_EQ(told.lines.size(), 1u);
}

// What a job writes while no station process reads waits in its pipe, and reaches the log once
// the next one follows the job.
TEST_F(JobsTest, OutputWrittenWhileNoStationReadsReachesTheLogAfterARestart) {
    auto job = start("echo before; while [ ! -e go ]; do sleep 0.02; done; echo after; "
                     "while [ ! -e end ]; do sleep 0.02; done");
    ASSERT_TRUE(until([&] { return orvane::testing::slurp(job.log) == "before\n"; }));
    close();
    EXPECT_EQ(loop.run(jobs->settle(orvane::testing::kEventuallyLimit)), 0u);
    std::ofstream(work / "go") << "";
    auto next = Jobs::create(loop.io.get_executor(), store, pool, data(), told.fn(), nullptr, time.time(), output());
    ASSERT_TRUE(next) << next.error().full();
    jobs = *next;
    loop.run(jobs->relaunch());
    EXPECT_TRUE(jobs->runs(job.id));
    ASSERT_TRUE(until([&] { return orvane::testing::slurp(job.log) == "before\nafter\n"; }));
    std::ofstream(work / "end") << "";
    ASSERT_TRUE(told_at_least(1));
    EXPECT_EQ(told.lines[0], "s1: Job \"echo\" (" + job.id + ") ended with exit code 0.\nIts last lines:\n```\nbefore\nafter\n```");
}

}  // namespace
}  // namespace orvane::jobs
