// Creating jobs (the checks of a start, a given id, a first start that fails) and following them
// again after the station process started (relaunch).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "jobs_fixture.hpp"
#include "log_capture.hpp"
#include "process_run.hpp"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using testing::JobsTest;
using testing::orphan_group;

// The pid of a process that has ended.
pid_t gone_pid() {
    auto o = orvane::testing::run({{"/bin/sh", "-c", "sh -c 'echo $$'"}, {}});
    return std::stoi(o.out);
}

TEST_F(JobsTest, AStartMakesTheRowAndRunsTheJob) {
    auto job = jobs->start_id("s1", "  web server ", "  sleep 30", work, 5173, false, std::nullopt);
    ASSERT_TRUE(job) << job.error().full();
    EXPECT_TRUE(job->id.starts_with("job_"));
    EXPECT_EQ(job->id.size(), 12u);
    EXPECT_EQ(job->id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(job->name, "web server");
    EXPECT_EQ(job->command, "  sleep 30");
    EXPECT_EQ(job->cwd, work.string());
    EXPECT_EQ(job->port, 5173);
    EXPECT_EQ(job->token.size(), 32u);
    EXPECT_EQ(job->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(job->state, "running");
    EXPECT_EQ(job->log, (data() / "jobs" / "logs" / (job->id + ".log")).string());
    ASSERT_TRUE(job->pgid);
    EXPECT_TRUE(jobs->runs(job->id));
    auto processes = store->list_processes();
    ASSERT_EQ(processes->size(), 1u);
    EXPECT_EQ(processes->front().pgid, *job->pgid);
    EXPECT_EQ(processes->front().runtime, "job");
    EXPECT_EQ(processes->front().label, "job: web server");
}

struct Refusal {
    std::string what;
    std::string name;
    std::string command;
    fs::path cwd;
    std::optional<std::uint16_t> port;
    bool watch;
    std::string error;
};

TEST_F(JobsTest, ARefusedStartStoresNothingAndStartsNothing) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->insert_job(seeded("job_run" + std::to_string(i), "running")));
    const std::string full = "this session runs 20 jobs already; stop some first";
    const Refusal cases[] = {
        // The checks in their order: each case also breaks every later check.
        {"blank command", std::string(201, 'n'), " \t ", "/nope", 80, true, "command is empty"},
        {"a NUL in the command", std::string(201, 'n'), std::string("make\0 all", 9), "/nope", 80, true,
         "command holds a NUL character"},
        // The system would refuse it only past 128 KiB, with no reason said, after its row was written.
        {"a command over 64 KiB", std::string(201, 'n'), "true #" + std::string(65'531, 'x'), "/nope", 80, true,
         "command is longer than 65536 bytes: write a long script to a file and run that"},
        {"a name over 200 characters", std::string(201, 'n'), "make", "/nope", 80, true,
         "name is longer than 200 characters: give a short name"},
        {"a NUL in the name", std::string("web\0x", 5), "make", "/nope", 80, true, "name holds a control character"},
        {"a line feed inside the name", "web\nserver", "make", "/nope", 80, true, "name holds a control character"},
        {"a C1 control inside the name", "web\u0085server", "make", "/nope", 80, true,
         "name holds a control character"},
        {"missing directory", "", "make", "/nope", 80, true, "no such directory: /nope"},
        {"a file as directory", "", "make", data() / "tovik.db", std::nullopt, false,
         "no such directory: " + (data() / "tovik.db").string()},
        {"port 80", "", "make", work, 80, true, "a service's port is 1024 or above"},
        {"a watch with a port", "", "make", work, 5173, true, "a watch is a job, not a web service: give it no port"},
        {"the 21st running job", "", "make", work, 5173, false, full},
    };
    for (const auto& c : cases) {
        auto r = jobs->start_id("s1", c.name, c.command, c.cwd, c.port, c.watch, std::nullopt);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().full(), c.error) << c.what;
    }
    EXPECT_EQ(store->list_jobs(std::nullopt)->size(), 20u);
    EXPECT_TRUE(store->list_processes()->empty());
    // One of them ended: the next start is taken, with a command of 64 KiB and a name of 200
    // characters (cut to 60) around white space.
    ASSERT_TRUE(store->job_ended("job_run0", "exited", 0));
    const std::string longest = "sleep 30 #" + std::string(65'526, 'x');
    auto taken = jobs->start_id("s1", " " + std::string(199, 'n') + "é\t", longest, work, std::nullopt, false,
                                std::nullopt);
    ASSERT_TRUE(taken) << taken.error().full();
    EXPECT_EQ(taken->command, longest);
    EXPECT_EQ(taken->name, std::string(60, 'n'));
}

TEST_F(JobsTest, APortHeldByAnotherSessionsExitedServiceIsRefusedUntilItIsStopped) {
    ASSERT_TRUE(store->insert_session(orvane::testing::session_row("s2")));
    auto web = seeded("job_0a1b2c3d", "exited");
    web.session = "s2";
    web.name = "web";
    web.port = 5173;
    ASSERT_TRUE(store->insert_job(web));
    auto refused = jobs->start_id("s1", "", "npm run dev", work, 5173, false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), R"(port 5173 is Service "web" (job_0a1b2c3d, port 5173)'s already)");
    ASSERT_TRUE(loop.run(jobs->stop(web.id)));
    EXPECT_TRUE(jobs->start_id("s1", "", "sleep 30", work, 5173, false, std::nullopt));
}

TEST_F(JobsTest, AGivenIdThatExistsGivesItsRowAndStartsNothing) {
    auto first = start("sleep 30", std::nullopt, "remote_abc");
    EXPECT_EQ(first.id, "remote_abc");
    auto again = jobs->start_id("s2", "other", "", "/nope", 80, true, std::string("remote_abc"));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(*again, first);
    EXPECT_EQ(store->list_processes()->size(), 1u);
    // An id that would name a file elsewhere is refused.
    auto odd = jobs->start_id("s1", "", "sleep 30", work, std::nullopt, false, std::string("../x"));
    EXPECT_FALSE(odd);
}

TEST_F(JobsTest, AFirstStartThatFailsLeavesTheRowFailed) {
    // The log cannot be opened: a directory stands in its place.
    fs::create_directories(jobs->dir().log("remote_dir"));
    auto r = jobs->start_id("s1", "", "sleep 30", work, std::nullopt, false, std::string("remote_dir"));
    ASSERT_FALSE(r);
    // An agent is shown the message alone: it says why.
    EXPECT_EQ(r.error().message(), "opening " + jobs->dir().log("remote_dir").string() + ": Is a directory");
    auto failed = row("remote_dir");
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.exit_code, std::nullopt);
    EXPECT_TRUE(store->list_processes()->empty());
    EXPECT_FALSE(jobs->runs("remote_dir"));
}

TEST_F(JobsTest, RelaunchFollowsReportsStartsAgainAndEndsWhatItFindsAfterARestart) {
    orvane::testing::LogCapture log;
    const auto now = store::now_ms();
    // Still running in a group of the station's: followed.
    const pid_t kept = orphan_group();
    ASSERT_TRUE(store->record_process(kept, now, "job", "job: kept"));
    auto followed = seeded("job_kept", "running");
    followed.pgid = kept;
    ASSERT_TRUE(store->insert_job(followed));
    // Its group gone, the exit file says 7: a late end.
    const pid_t gone = gone_pid();
    ASSERT_TRUE(store->record_process(gone, now, "job", "job: late"));
    auto late = seeded("job_late", "running");
    late.pgid = gone;
    ASSERT_TRUE(store->insert_job(late));
    std::ofstream(jobs->dir().exit_file(late.id)) << "7";
    // No process: started again.
    auto lost = seeded("job_lost", "running", "exit 4");
    ASSERT_TRUE(store->insert_job(lost));
    // A remote task is never run twice.
    auto remote = seeded("remote_x", "running");
    ASSERT_TRUE(store->insert_job(remote));
    // A service waiting for its restart: started again, nobody told.
    auto service = seeded("job_web", "exited");
    service.port = 5173;
    ASSERT_TRUE(store->insert_job(service));
    // Ended jobs stay as they are.
    auto done = seeded("job_done", "exited");
    ASSERT_TRUE(store->insert_job(done));
    auto stopped = seeded("job_stopped", "stopped");
    ASSERT_TRUE(store->insert_job(stopped));
    // A job group that belongs to no job: ended and forgotten.
    const pid_t orphan = orphan_group();
    ASSERT_TRUE(store->record_process(orphan, now, "job", "job: orphan"));

    loop.run(jobs->relaunch());

    EXPECT_TRUE(jobs->runs(followed.id));
    EXPECT_EQ(row(followed.id).state, "running");
    EXPECT_EQ(row(remote.id).state, "failed");
    EXPECT_EQ(row(service.id).state, "running");
    EXPECT_EQ(row(service.id).restarts, 1);
    EXPECT_EQ(row(done.id), done);
    EXPECT_EQ(row(stopped.id), stopped);
    EXPECT_TRUE(until([&] { return !orvane::testing::group_runs(orphan); }));
    // The late end, the restart of the lost job and, once it exits, its report.
    ASSERT_TRUE(told_at_least(3));
    std::sort(told.lines.begin(), told.lines.end());
    EXPECT_EQ(told.lines, (std::vector<std::string>{
                              "s1: Job \"seeded\" (job_late) ended with exit code 7.",
                              "s1: Job \"seeded\" (job_lost) ended with exit code 4.",
                              "s1: The station restarted; Job \"seeded\" (job_lost) was started again.",
                          }));
    EXPECT_EQ(row(late.id).state, "exited");
    EXPECT_EQ(row(late.id).exit_code, 7);
    EXPECT_EQ(row(lost.id).restarts, 1);
    auto logged = log.lines();
    EXPECT_NE(std::ranges::find(logged, "info job went on through the restart; following it again job=job_kept pgid=" +
                                            std::to_string(kept)),
              logged.end());
    EXPECT_NE(std::ranges::find(logged, "warning ending the group of a job no longer running pgid=" +
                                            std::to_string(orphan) + " label=\"job: orphan\""),
              logged.end());

    // The followed job, no longer this process's child, ends with the code its wrapper wrote.
    std::ofstream(jobs->dir().exit_file(followed.id)) << "5";
    ::kill(-kept, SIGTERM);
    ASSERT_TRUE(told_at_least(4));
    EXPECT_EQ(told.lines.back(), "s1: Job \"seeded\" (job_kept) ended with exit code 5.");
    EXPECT_EQ(row(followed.id).state, "exited");
    EXPECT_FALSE(jobs->runs(followed.id));
    // What is left in the store is the restarted service's process.
    auto processes = store->list_processes();
    ASSERT_EQ(processes->size(), 1u);
    EXPECT_EQ(processes->front().pgid, row(service.id).pgid);
}

// A job's group recorded with its leader's start is followed after the wall clock stepped,
// never started a second time.
TEST_F(JobsTest, RelaunchFollowsAJobAfterTheWallClockStepped) {
    for (const std::int64_t step : {30'000, -30'000, 86'400'000}) {
        const pid_t kept = orphan_group();
        ASSERT_TRUE(until([&] { return ::getpgid(kept) == kept; }));
        const auto start = runtime::process::start_of(kept);
        ASSERT_TRUE(start);
        ASSERT_TRUE(store->record_process(kept, store::now_ms() - step, "job", "job: kept", start));
        auto job = seeded("job_" + std::to_string(kept), "running");
        job.pgid = kept;
        ASSERT_TRUE(store->insert_job(job));
        loop.run(jobs->relaunch());
        EXPECT_TRUE(jobs->runs(job.id)) << step;
        EXPECT_EQ(row(job.id).pgid, kept) << step;
        EXPECT_EQ(row(job.id).restarts, 0) << step;
        EXPECT_TRUE(orvane::testing::group_runs(kept)) << step;
        ::kill(-kept, SIGKILL);
        ASSERT_TRUE(until([&] { return !jobs->runs(job.id); }));
    }
}

// A copy of a job that an older row could not show to be the job's (its wall-clock start is off
// by a clock step) is ended before the job starts again: never two copies.
TEST_F(JobsTest, RelaunchNeverStartsASecondCopyBesideOneThatRuns) {
    auto job = seeded("job_twice", "running");
    job.token = "token-twice-" + std::to_string(::getpid());
    const pid_t first = testing::marked_orphan(job.token);
    ASSERT_TRUE(until([&] { return ::getpgid(first) == first; }));
    ASSERT_TRUE(store->record_process(first, store::now_ms() - 30'000, "job", "job: twice"));
    job.pgid = first;
    ASSERT_TRUE(store->insert_job(job));
    loop.run(jobs->relaunch());
    EXPECT_FALSE(proc::runs(first));
    EXPECT_TRUE(jobs->runs(job.id));
    EXPECT_NE(row(job.id).pgid, first);
    EXPECT_EQ(row(job.id).restarts, 1);
    ::kill(first, SIGKILL);
}

TEST_F(JobsTest, RelaunchChecksTheGroupsOnTheBlockingPool) {
    const pid_t kept = orphan_group();
    ASSERT_TRUE(store->record_process(kept, store::now_ms(), "job", "job: kept"));
    auto followed = seeded("job_kept", "running");
    followed.pgid = kept;
    ASSERT_TRUE(store->insert_job(followed));
    // Every thread of the pool is busy until the test lets go (at the latest when it ends).
    struct Release {
        std::promise<void> promise;
        bool given = false;
        void now() {
            if (!std::exchange(given, true)) promise.set_value();
        }
        ~Release() { now(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i)
        boost::asio::post(pool, [released, &busy] {
            ++busy;
            released.wait();
        });
    ASSERT_TRUE(orvane::testing::eventually([&] { return busy.load() == 2; }));

    bool done = false;
    boost::asio::co_spawn(
        loop.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await jobs->relaunch();
            done = true;
        },
        boost::asio::detached);
    // The loop goes on turning while the check waits for the pool.
    for (int i = 0; i < 20; ++i) loop.step(std::chrono::milliseconds(5));
    EXPECT_FALSE(done);
    EXPECT_FALSE(jobs->runs(followed.id));

    release.now();
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_TRUE(jobs->runs(followed.id));
}

}  // namespace
}  // namespace orvane::jobs
