// Creating and starting a job, and following jobs again after the station process started.
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "jobs/jobs.hpp"
#include "runtime/process.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The grace of a group that belongs to no running job, and of what runs for a job that did not
// survive, before it is started again.
constexpr milliseconds kOrphanGrace{5000};

milliseconds ran_since(std::int64_t started_at) {
    return milliseconds(std::max<std::int64_t>(0, store::now_ms() - started_at));
}

// Follows a job's group that went on through a restart: the exit status when the process is
// still this station's child (after a hand-over), else the code its wrapper left in the exit file.
asio::awaitable<void> follow_waiter(std::weak_ptr<Jobs> weak, std::string id, std::int32_t pgid,
                                    std::shared_ptr<std::atomic<bool>> stopped, fs::path exit_file,
                                    std::shared_ptr<LogPump> output, asio::thread_pool& pool, SteadyTime time,
                                    SteadyTime::Point start) {
    auto status = co_await runtime::process::wait_exit(pgid);
    if (output) co_await drain(std::move(output), pool);
    auto jobs = weak.lock();
    if (!jobs || jobs->closing()) co_return;
    co_await jobs->end_remains(id, pgid, kOrphanGrace);
    std::optional<std::int64_t> code;
    if (status) {
        if (WIFEXITED(*status)) code = WEXITSTATUS(*status);
    } else if (auto written = exit_code_of(exit_file)) {
        code = *written;
    }
    const auto ran = std::chrono::duration_cast<milliseconds>(time.now() - start);
    jobs->ended(id, pgid, code, ran, true, stopped->load());
}

// A job that ended while no station watched it: the usual end report, and a service its restart.
asio::awaitable<void> late_end(std::weak_ptr<Jobs> weak, std::string id, std::int64_t code, milliseconds ran_for) {
    auto jobs = weak.lock();
    if (!jobs) co_return;
    // What it started outside its group may run on.
    co_await jobs->end_remains(id, std::nullopt, kOrphanGrace);
    jobs->ended(id, 0, code, ran_for, false, false);
}

// What relaunch reads and checks before it acts, all of it on the blocking pool.
struct AfterRestart {
    // The recorded job groups by id, and the ones still the groups that were started.
    std::map<std::int64_t, store::ProcessRow> groups;
    std::set<std::int64_t> ours;
    std::vector<store::JobRow> all;
    // The exit codes left by running jobs whose recorded group is no longer theirs.
    std::map<std::string, std::int32_t, std::less<>> codes;
    // Running jobs and waiting services whose stop the store could not write.
    std::set<std::string, std::less<>> stopped;
};

// Blocking: the rows, one `ps` run for the recorded groups' leaders, and the exit files.
AfterRestart look_after_restart(store::Store& store, const data_dir::Jobs& dir) {
    AfterRestart found;
    std::vector<store::ProcessRow> rows;
    for (auto& row : store.list_processes().value_or(std::vector<store::ProcessRow>{}))
        if (row.runtime == "job") found.groups.emplace(row.pgid, std::move(row));
    for (const auto& [pgid, row] : found.groups) rows.push_back(row);
    const auto verdicts = runtime::process::still_ours_now(rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (verdicts[i]) found.ours.insert(rows[i].pgid);
    found.all = store.list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{});
    for (const auto& job : found.all) {
        struct stat st {};
        if ((job.state == "running" || job.state == "exited") && plain_id(job.id) &&
            ::lstat(dir.stop_file(job.id).c_str(), &st) == 0)
            found.stopped.insert(job.id);
        if (job.state != "running" || !job.pgid || !found.groups.contains(*job.pgid) || found.ours.contains(*job.pgid))
            continue;
        if (auto code = exit_code_of(dir.exit_file(job.id))) found.codes.emplace(job.id, *code);
    }
    return found;
}

}  // namespace

Result<store::JobRow> Jobs::start_id(std::string_view session, std::string_view name, std::string_view command,
                                     const fs::path& cwd, std::optional<std::uint16_t> port, bool watch,
                                     std::optional<std::string> id) {
    if (id) {
        if (auto existing = TRY(store_->get_job(*id))) return std::move(*existing);
        if (!plain_id(*id))
            return fail(fmt::format("a job id is made of letters, digits, _ and -: {}", text::echo(*id)));
    }
    if (text::trim(command).empty()) return fail("command is empty");
    // The system reads a command or a directory only up to a NUL: what would run is not what was asked.
    if (command.find('\0') != std::string_view::npos) return fail("command holds a NUL character");
    if (command.size() > kLongestCommand)
        return fail(fmt::format("command is longer than {} bytes: write a long script to a file and run that",
                                kLongestCommand));
    if (auto refused = refused_name(name)) return fail(std::move(*refused));
    std::error_code ec;
    if (cwd.native().find('\0') != std::string::npos || !fs::is_directory(cwd, ec))
        return fail(fmt::format("no such directory: {}", text::echo(utf8::lossy(cwd.native()))));
    if (port) {
        if (*port < 1024) return fail("a service's port is 1024 or above");
        if (watch) return fail("a watch is a job, not a web service: give it no port");
    }
    // Counted by the store: reading every job the session ever had would make each start slower.
    if (TRY(store_->running_jobs(session)) >= std::int64_t{kMaxRunning})
        return fail(fmt::format("this session runs {} jobs already; stop some first", kMaxRunning));
    // A job's output must never take the disk's last room; what little is left is the store's.
    if (const auto space = output_.space ? output_.space(dir_.dir) : Space{}; under_floor(space))
        return fail(fmt::format("the data disk has {} MiB free, under the {} MiB kept free: free some space before "
                                "starting a job",
                                space.free >> 20, space_floor(space.total) >> 20));
    if (port) {
        for (const auto& j : TRY(store_->list_jobs(std::nullopt)))
            if ((j.state == "running" || j.state == "exited") && j.port == std::int64_t{*port})
                return fail(fmt::format("port {} is {}'s already", *port, named(j)));
    }

    store::JobRow row;
    row.id = id ? std::move(*id) : "job_" + TRY(random::hex(4));
    row.session = std::string(session);
    row.name = job_name(name, command);
    row.command = std::string(command);
    row.cwd = cwd.string();
    if (port) row.port = *port;
    row.token = TRY(random::hex(16));
    row.state = "running";
    row.started_at = store::now_ms();
    row.log = dir_.log(row.id).string();
    row.watch = watch;
    TRY(store_->insert_job(row));

    if (auto started = spawn(row, 0); !started) {
        TRY(store_->job_ended(row.id, "failed", std::nullopt));
        // The whole chain in the message: an agent is shown the message alone, and the reason
        // ("Argument list too long", "Permission denied") is in the causes.
        return fail(started.error().full());
    }
    log::info("job started", {{"job", row.id},
                              {"session", row.session},
                              {"name", row.name},
                              {"port", port ? std::to_string(*port) : std::string()}});
    auto stored = TRY(store_->get_job(row.id));
    return stored ? std::move(*stored) : std::move(row);
}

void Jobs::follow(const store::JobRow& job, std::int32_t pgid) {
    log::info("job went on through the restart; following it again", {{"job", job.id}, {"pgid", std::to_string(pgid)}});
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    running_.insert_or_assign(job.id, Running{pgid, stopped});
    const auto start = time_.now() - ran_since(job.started_at);
    start_task(follow_waiter(weak_from_this(), job.id, pgid, std::move(stopped), dir_.exit_file(job.id),
                             follow_output(job), pool_, time_, start));
}

std::shared_ptr<LogPump> Jobs::follow_output(const store::JobRow& job) {
    if (!plain_id(job.id)) return nullptr;
    const fs::path fifo = dir_.pipe(job.id);
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) != 0) return nullptr;
    auto unfollowed = [&](const Error& e) {
        log::warn("a job's output is not followed", {{"job", job.id}, {"error", e.full()}});
        return nullptr;
    };
    auto pipe = open_pipe(fifo);
    if (!pipe) return unfollowed(pipe.error());
    auto output = LogPump::open(std::move(*pipe), job.log, output_);
    if (!output) return unfollowed(output.error());
    start_task(pump(*output, pool_));
    return std::move(*output);
}

asio::awaitable<void> Jobs::relaunch() {
    auto self = shared_from_this();
    auto look = [store = store_, dir = dir_] { return look_after_restart(*store, dir); };
    const AfterRestart found = co_await offload(pool_, std::move(look));
    auto executor = co_await asio::this_coro::executor;
    // One job a turn: the loop serves everything else between them.
    auto next_turn = [&] { return asio::post(executor, asio::use_awaitable); };
    std::set<std::int64_t> followed;

    for (const auto& job : found.all) {
        if (job.state != "running") continue;
        co_await next_turn();
        // Asked to stop before the restart: it stays stopped (its group, if any, is ended below).
        if (found.stopped.contains(job.id)) {
            log::info("a job stopped before the restart stays stopped", {{"job", job.id}});
            record_end(job.id, "stopped", job.exit_code);
            continue;
        }
        if (job.pgid && found.groups.contains(*job.pgid)) {
            if (found.ours.contains(*job.pgid)) {
                follow(job, static_cast<std::int32_t>(*job.pgid));
                followed.insert(*job.pgid);
                continue;
            }
            (void)store_->forget_process(*job.pgid);
            if (auto code = found.codes.find(job.id); code != found.codes.end()) {
                start_task(late_end(weak_from_this(), job.id, code->second, ran_since(job.started_at)));
                continue;
            }
        }
        // The job did not survive. A remote task runs at most once.
        if (job.id.starts_with("remote_")) {
            (void)store_->job_ended(job.id, "failed", std::nullopt);
            continue;
        }
        // Never a second copy beside what runs of the first (say a copy whose group was not known
        // for the job's, or what it started outside its group).
        if (const auto still = co_await end_remains(job.id, std::nullopt, kOrphanGrace); still > 0) {
            log::warn("job not started again: its processes outlive SIGKILL", {{"job", job.id}});
            (void)store_->job_ended(job.id, "failed", std::nullopt);
            continue;
        }
        if (auto started = spawn(job, 1)) {
            tell(job, fmt::format("The station restarted; {} was started again.", named(job)));
        } else {
            log::warn("job not started again", {{"job", job.id}, {"error", started.error().full()}});
            (void)store_->job_ended(job.id, "failed", std::nullopt);
            tell(job, fmt::format("The station restarted; {} could not be started again: {}", named(job),
                                  started.error().full()));
        }
    }

    // Services whose restart the earlier station process did not live to make.
    for (const auto& job : found.all) {
        if (job.state != "exited" || !job.port) continue;
        co_await next_turn();
        if (found.stopped.contains(job.id)) {
            record_end(job.id, "stopped", job.exit_code);
            continue;
        }
        if (auto started = spawn(job, 1); !started) {
            log::warn("service not started again", {{"job", job.id}, {"error", started.error().full()}});
            (void)store_->job_ended(job.id, "failed", std::nullopt);
        }
    }

    // Groups of jobs that no longer run. A group id this process has just started again (an id
    // the system gave anew) is ours now and left alone.
    for (const auto& [pgid, row] : found.groups) {
        if (followed.contains(pgid)) continue;
        const bool ours_now = std::ranges::any_of(running_, [&](const auto& r) { return r.second.pgid == pgid; });
        if (ours_now) continue;
        co_await next_turn();
        if (found.ours.contains(pgid)) {
            log::warn("ending the group of a job no longer running", {{"pgid", std::to_string(pgid)}, {"label", row.label}});
            start_task(runtime::process::end_group(static_cast<pid_t>(pgid), kOrphanGrace));
        }
        (void)store_->forget_process(pgid);
    }
}

}  // namespace orvane::jobs
