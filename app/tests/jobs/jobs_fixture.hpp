#pragma once
// The jobs service as its tests use it: a data directory with a real store, the service on an
// event loop the test drives, a recording tell, session "s1", a clock the test moves by hand
// (a service's restart waits until the test moves it) and a data disk whose room the test sets
// (plenty, unless a test says otherwise). Real processes throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "base/proc.hpp"
#include "jobs/jobs.hpp"
#include "jobs/remains.hpp"
#include "manual_time.hpp"
#include "process_run.hpp"
#include "runtime/process.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::jobs::testing {

using orvane::testing::TempDir;

// What the service told: "session: text".
struct Told {
    std::vector<std::string> lines;
    TellFn fn() {
        return [this](std::string_view session, std::string_view text) {
            lines.push_back(std::string(session) + ": " + std::string(text));
        };
    }
};

// A `setsid sleep` whose parent shell has gone, as a job's group an earlier station process left.
inline pid_t orphan_group() {
    auto o = orvane::testing::run({{"/bin/sh", "-c", "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {}});
    return std::stoi(o.out);
}

// A `setsid sleep` that carries the job's mark (its token) and whose parent shell has gone: what
// an earlier copy of the job left running outside any group the store knows. Answers once the
// mark is there.
inline pid_t marked_orphan(const std::string& token) {
    auto o = orvane::testing::run(
        {{"/bin/sh", "-c", "ORVANE_JOB_TOKEN=" + token + " setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, {}});
    const pid_t pid = std::stoi(o.out);
    EXPECT_TRUE(orvane::testing::eventually([&] {
        auto env = proc::environ_of(pid, kEnvironRead);
        return env && proc::holds_entry(*env, job_mark(token));
    }));
    return pid;
}

class JobsTest : public ::testing::Test {
protected:
    JobsTest() {
        auto s = store::Store::open((data() / "tovik.db").string());
        EXPECT_TRUE(s) << s.error().full();
        store = *s;
        EXPECT_TRUE(store->insert_session(orvane::testing::session_row("s1")));
        auto made = Jobs::create(loop.io.get_executor(), store, pool, data(), told.fn(),
                                 [](std::string_view session, std::string_view job) -> std::optional<std::string> {
                                     return std::string(session) + "?service=" + std::string(job);
                                 },
                                 time.time(), output());
        EXPECT_TRUE(made) << made.error().full();
        jobs = *made;
        work = dir.path() / "work";
        std::filesystem::create_directories(work);
    }
    ~JobsTest() override {
        // Nothing a test started outlives it.
        if (!jobs) return;
        for (const auto& row : store->list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{}))
            if (row.pgid) ::kill(-static_cast<pid_t>(*row.pgid), SIGKILL);
        close();
        loop.run(jobs->settle(std::chrono::seconds(5)));
    }

    // Closes the service from its loop, as the station's stop does (a task group's children are
    // told to stop from the loop only).
    void close() { loop.run(close_on_loop(jobs)); }
    static boost::asio::awaitable<void> close_on_loop(std::shared_ptr<Jobs> service) {
        service->close();
        co_return;
    }

    std::filesystem::path data() const { return dir.path() / "data"; }
    // The disk's room as the test sets it; each reading is counted.
    OutputRules output() {
        return OutputRules{.space = [this](const std::filesystem::path&) {
            ++space_reads;
            return Space{space_free.load(), kDiskSize};
        }};
    }

    // A job of session s1 through start_id; fails the test when refused.
    store::JobRow start(std::string command, std::optional<std::uint16_t> port = std::nullopt,
                        std::optional<std::string> id = std::nullopt) {
        auto row = jobs->start_id("s1", "", command, work, port, false, std::move(id));
        EXPECT_TRUE(row) << row.error().full();
        return row ? *row : store::JobRow{};
    }
    store::JobRow row(const std::string& id) {
        auto r = store->get_job(id);
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? **r : store::JobRow{};
    }
    // Drives the loop until the service told `n` things.
    bool told_at_least(std::size_t n) {
        return loop.until([&] { return told.lines.size() >= n; }, orvane::testing::kEventuallyLimit);
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), orvane::testing::kEventuallyLimit); }
    // The process id a job's command wrote to a file (a line), once it is there.
    pid_t written_pid(const std::filesystem::path& file) {
        pid_t pid = 0;
        EXPECT_TRUE(until([&] {
            const std::string text = orvane::testing::slurp(file.string());
            if (text.empty() || text.back() != '\n') return false;
            pid = std::stoi(text);
            return true;
        })) << file;
        return pid;
    }
    // Drives the loop until a service's restart waits, and gives how long it waits.
    std::optional<std::chrono::milliseconds> restart_wait() {
        if (!until([&] { return !time.waits().empty(); })) return std::nullopt;
        return time.waits().front();
    }

    // A row as a test writes it straight to the store.
    store::JobRow seeded(std::string id, std::string state, std::string command = "sleep 30") {
        store::JobRow j;
        j.id = std::move(id);
        j.session = "s1";
        j.name = "seeded";
        j.command = std::move(command);
        j.cwd = work.string();
        // A job's processes are found by its token machine-wide: tests that run side by side must not
        // share one.
        j.token = "token-" + j.id + "-" + std::to_string(::getpid());
        j.state = std::move(state);
        j.started_at = store::now_ms();
        j.log = jobs->dir().log(j.id).string();
        return j;
    }

    static constexpr std::uint64_t kDiskSize = std::uint64_t(1) << 40;
    TempDir dir;
    // Read by the pool's threads: made before the pool and gone after it.
    std::atomic<std::uint64_t> space_free{kDiskSize / 2};
    std::atomic<int> space_reads{0};
    orvane::testing::Loop loop;
    // After the loop: gone before it, as the station's pool is.
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store;
    Told told;
    orvane::testing::ManualTime time;
    std::shared_ptr<Jobs> jobs;
    std::filesystem::path work;
};

}  // namespace orvane::jobs::testing
