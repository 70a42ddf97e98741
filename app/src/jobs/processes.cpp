// Job processes: starting a job's wrapper shell, waiting for it, handling its end (the report,
// a service's restart), and stopping jobs one at a time or all together.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "base/backoff.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "base/try.hpp"
#include "jobs/jobs.hpp"
#include "jobs/remains.hpp"
#include "runtime/process.hpp"
#include "store.hpp"

extern char** environ;

namespace orvane::jobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Runs the command in an inner shell, keeps its exit status in the exit file (decimal, no line
// end) and exits with it: $1 is the command, $2 the exit file, $3 the job's pipe, which its output
// goes into. The wrapper holds the pipe open for reading too (the command does not get that
// end), so that the command's writes never fail while no station reads: they wait instead.
constexpr std::string_view kWrapper =
    R"(command exec 3<"$3"; /bin/sh -c "$1" 3<&-; code=$?; printf '%s' "$code" > "$2"; exit "$code")";

// How long it waits for the job's waiter after a stop.
constexpr int kWaiterChecks = 30;
constexpr milliseconds kCheckEvery{100};
// After SIGKILL: the looks for what is left (and what it started meanwhile), and how long each
// waits for the killed to be gone.
constexpr int kKillRounds = 5;
constexpr int kKillChecks = 50;
constexpr milliseconds kKillCheckEvery{20};
// A stop's grace after SIGTERM (real time: a real process is given it).
constexpr milliseconds kStopGrace{5000};

// Opens a job's log for appending. The open never waits (a job may have put a FIFO there) and
// only a regular file is taken.
Result<posix::UniqueFd> open_log(const fs::path& path) {
    auto fd = posix::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) < 0) return fail_os(errno, "reading " + path.string());
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    // The job's own writes to it may block as writes to a file do.
    if (int flags = ::fcntl(fd->get(), F_GETFL); flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::move(*fd);
}

// The station's environment with the job's PATH and variables.
std::map<std::string, std::string, std::less<>> job_environment(const store::JobRow& job, const fs::path& bin,
                                                                std::string_view notify_url) {
    std::map<std::string, std::string, std::less<>> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    const char* path = std::getenv("PATH");
    env["PATH"] = bin.string() + ":" + (path ? path : "");
    for (const char* prefix : {"ORVANE_", "TOVIK_"}) {
        env[std::string(prefix) + "JOB_ID"] = job.id;
        env[std::string(prefix) + "JOB_TOKEN"] = job.token;
        env[std::string(prefix) + "JOB_NOTIFY"] = std::string(notify_url);
    }
    if (job.port) env["PORT"] = std::to_string(*job.port);
    return env;
}

// The exit code of a wait status: the status of a normal exit, none for a signal.
std::optional<std::int64_t> exit_code(const std::optional<int>& status) {
    if (status && WIFEXITED(*status)) return WEXITSTATUS(*status);
    return std::nullopt;
}

milliseconds since(const SteadyTime& time, SteadyTime::Point start) {
    return std::chrono::duration_cast<milliseconds>(time.now() - start);
}

// Collects a child whose end nobody handles.
asio::awaitable<void> reap(pid_t pid) { co_await spawn::wait_pid(co_await asio::this_coro::executor, pid); }

// Waits for a process this station started and hands its end to the service, once what it wrote
// is in its log.
asio::awaitable<void> child_waiter(std::weak_ptr<Jobs> weak, std::string id, pid_t pid,
                                   std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<LogPump> output,
                                   asio::thread_pool& pool, SteadyTime time, SteadyTime::Point start) {
    auto waited = co_await spawn::wait_pid(co_await asio::this_coro::executor, pid);
    co_await drain(std::move(output), pool);
    auto jobs = weak.lock();
    if (!jobs || jobs->closing()) co_return;
    // What the command left running ends with it, before its end is told or it starts again.
    co_await jobs->end_remains(id, pid, kStopGrace);
    // Waiting failed: the end is handled as one by a signal.
    std::optional<int> status = waited ? *waited : std::nullopt;
    jobs->ended(id, pid, exit_code(status), since(time, start), true, stopped->load());
}

// Starts a service again once its delay has passed, unless it was stopped, cleared or started
// meanwhile.
asio::awaitable<void> restart_later(std::weak_ptr<Jobs> weak, std::shared_ptr<store::Store> store, std::string id,
                                    milliseconds delay, SteadyTime time) {
    // The sleep ends early only when the service closes, which is checked below.
    co_await time.sleep(delay);
    auto jobs = weak.lock();
    if (!jobs || jobs->closing()) co_return;
    auto row = store->get_job(id);
    if (!row || !*row || (*row)->state != "exited" || jobs->stop_kept(id)) co_return;
    if (auto started = jobs->spawn(**row, 1); !started) {
        log::warn("service not started again", {{"job", id}, {"error", started.error().full()}});
        (void)store->job_ended(id, "failed", std::nullopt);
        jobs->tell(**row, fmt::format("{} could not be started again: {}", Jobs::named(**row), started.error().full()));
    }
}

}  // namespace

Status Jobs::spawn(const store::JobRow& job, std::int64_t increment) {
    if (!plain_id(job.id)) return fail(fmt::format("the job id {} is not one plain file name", job.id));
    const fs::path fifo = dir_.pipe(job.id);
    auto pipe = TRY(make_pipe(fifo));
    auto output = TRY(LogPump::open(std::move(pipe.read), job.log, output_));
    const fs::path exit_file = dir_.exit_file(job.id);
    std::error_code ignored;
    fs::remove(exit_file, ignored);

    spawn::SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::string(kWrapper), "orvane-job", job.command, exit_file.string(), fifo.string()};
    request.cwd = fs::path(job.cwd);
    request.env = job_environment(job, dir_.bin(), notify_url_);
    request.new_group = true;
    request.in = spawn::Stdio::null;
    request.out = spawn::Stdio::descriptor;
    request.err = spawn::Stdio::descriptor;
    request.descriptor = pipe.write.get();
    auto child = TRY(spawn::spawn(request));
    const pid_t pid = child.pid;
    const auto start = time_.now();
    pipe.write.reset();

    // A process nobody follows must not run on: without its rows it is ended, and reaped.
    auto abandon = [&](Error e) -> Status {
        runtime::process::signal_group(pid, SIGKILL);
        start_task(reap(pid));
        return fail(std::move(e));
    };
    if (auto recorded = store_->record_process(pid, store::now_ms(), "job", "job: " + job.name,
                                                 runtime::process::start_of(pid));
        !recorded)
        return abandon(std::move(recorded.error()));
    if (auto marked = store_->update_job("UPDATE jobs SET state = 'running', pgid = ?1, exit_code = NULL, ended_at = "
                                         "NULL, restarts = restarts + ?2 WHERE id = ?3",
                                         {std::int64_t{pid}, increment, job.id}, job.id);
        !marked) {
        (void)store_->forget_process(pid);
        return abandon(std::move(marked.error()));
    }

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    running_.insert_or_assign(job.id, Running{pid, stopped});
    start_task(pump(output, pool_));
    start_task(child_waiter(weak_from_this(), job.id, pid, std::move(stopped), std::move(output), pool_, time_, start));
    return {};
}

void Jobs::forget_running(const std::string& id, std::int32_t pgid) {
    if (auto it = running_.find(id); it != running_.end() && (pgid == 0 || it->second.pgid == pgid)) running_.erase(it);
}

void Jobs::ended(const std::string& id, std::int32_t pgid, std::optional<std::int64_t> code, milliseconds ran_for,
                 bool end_group, bool stopped) {
    // The jobs go on without this station process; the next one takes them up.
    if (closing()) return;
    // What the command left running was ended by its waiter (`end_remains`).
    if (end_group) (void)store_->forget_process(pgid);
    const std::int32_t entry = end_group ? pgid : 0;
    auto row = store_->get_job(id);
    if (!row || !*row) {
        forget_running(id, entry);
        return;
    }
    const store::JobRow& job = **row;
    // A stop kept beside the job counts as the stop itself: the stop's flag is this process's
    // alone, the file is the one the stop left before it signalled.
    if (stopped || stop_kept(id)) {
        record_end(id, "stopped", code);
        forget_running(id, entry);
        return;
    }
    forget_running(id, entry);

    std::string lines = tail(job.log, kReportLines);
    if (!lines.empty()) lines = "\nIts last lines:\n```\n" + lines + "\n```";
    const std::string how = code ? fmt::format("exit code {}", *code) : "a signal";
    if (!job.port) {
        record_end(id, "exited", code);
        tell(job, fmt::format("{} ended with {}.{}", named(job), how, lines));
        return;
    }
    const auto delay = restart_delay(job.restarts, ran_for);
    const std::string in = delay ? fmt::format(" in {} s", delay->count()) : "";
    tell(job, fmt::format("{} ended with {}; the station starts it again{}.{}", named(job), how, in, lines));
    // Unrecorded, the row still says "running": the restart waits until the end is written.
    record_end(id, "exited", code, delay.value_or(std::chrono::seconds(0)));
}

bool Jobs::stop_kept(std::string_view id) const {
    struct stat st {};
    return plain_id(id) && ::lstat(dir_.stop_file(id).c_str(), &st) == 0;
}

bool Jobs::keep_stop(std::string_view id) {
    if (!plain_id(id)) return false;
    // Empty: it takes no room on a full disk but a name.
    auto made = posix::open(dir_.stop_file(id), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!made) log::warn("a job's stop is not kept beside it", {{"job", std::string(id)}, {"error", made.error().full()}});
    return static_cast<bool>(made);
}

void Jobs::forget_stop(std::string_view id) {
    if (plain_id(id)) ::unlink(dir_.stop_file(id).c_str());
}

void Jobs::record_end(const std::string& id, std::string state, std::optional<std::int64_t> code,
                      std::optional<milliseconds> restart) {
    auto recorded = store_->job_ended(id, state, code);
    if (recorded) {
        if (state == "stopped") forget_stop(id);
        if (restart) start_task(restart_later(weak_from_this(), store_, id, *restart, time_));
        return;
    }
    log::warn("a job's end is not recorded yet", {{"job", id}, {"state", state}, {"error", recorded.error().full()}});
    start_task(record_end_later(weak_from_this(), id, std::move(state), code, restart));
}

asio::awaitable<void> Jobs::record_end_later(std::weak_ptr<Jobs> weak, std::string id, std::string state,
                                             std::optional<std::int64_t> code, std::optional<milliseconds> restart) {
    Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(60));
    for (;;) {
        SteadyTime time;
        if (auto jobs = weak.lock(); jobs && !jobs->closing()) time = jobs->time_;
        else co_return;
        // The sleep ends early only when the service closes, which is checked below.
        co_await time.sleep(backoff.next());
        auto jobs = weak.lock();
        if (!jobs || jobs->closing()) co_return;
        auto row = jobs->store_->get_job(id);
        if (!row) continue;
        // Gone, or moved on meanwhile (a stop wrote its end, a clear took it): nothing to write.
        const bool open = *row && ((*row)->state == "running" || (state == "stopped" && (*row)->state == "exited"));
        if (!open) {
            if (state == "stopped" && *row && (*row)->state == "stopped") jobs->forget_stop(id);
            co_return;
        }
        if (!jobs->store_->job_ended(id, state, code)) continue;
        log::info("a job's end is recorded", {{"job", id}, {"state", state}});
        if (state == "stopped") jobs->forget_stop(id);
        if (restart) jobs->start_task(restart_later(weak, jobs->store_, id, *restart, time));
        co_return;
    }
}

asio::awaitable<Result<store::JobRow>> Jobs::stop(std::string id) {
    auto self = shared_from_this();
    auto read = CO_TRY(store_->get_job(id));
    if (!read) co_return fail(fmt::format("no job {}", id));
    const store::JobRow job = std::move(*read);
    const bool final = job.state == "stopped" || job.state == "failed";
    // Kept before anything is signalled: whatever the store can write from now on, no restart of
    // a service and no relaunch starts the job again.
    const bool kept = !final && keep_stop(id);

    // The job's group, when it is known to be the job's: one this process runs, or one an earlier
    // station process left that is still the group it started.
    std::optional<pid_t> group;
    bool left = false;
    const bool ran_here = running_.contains(id);
    if (auto it = running_.find(id); it != running_.end()) {
        it->second.stopped->store(true);
        group = it->second.pgid;
        // The waiter records the end as "stopped".
    } else if (job.pgid) {
        if (auto row = left_behind(static_cast<std::int32_t>(*job.pgid))) {
            if (co_await runtime::process::still_ours(*row)) {
                log::warn("ending a job an earlier station left running",
                          {{"job", id}, {"pgid", std::to_string(*job.pgid)}});
                group = static_cast<pid_t>(*job.pgid);
            }
            left = true;
        }
    }
    // Whatever runs for the job, in its group or not, ended or not: a stop leaves nothing of it.
    const std::size_t still = co_await end_remains(id, group, kStopGrace);
    if (left) (void)store_->forget_process(*job.pgid);
    if (!ran_here && (job.state == "running" || job.state == "exited")) {
        // Kept beside the job, the stop holds whatever the store can write now; otherwise the
        // store must take it at once, or the stop fails.
        if (kept) record_end(id, "stopped", job.exit_code);
        else CO_TRY(store_->job_ended(id, "stopped", job.exit_code));
    }
    for (int i = 0; i < kWaiterChecks && running_.contains(id); ++i) co_await timer_sleep(kCheckEvery);

    auto again = CO_TRY(store_->get_job(id));
    store::JobRow out = again.value_or(job);
    // The store could not write the stop yet; the job is stopped all the same, and stays so.
    if (kept && !final && (out.state == "running" || out.state == "exited") && stop_kept(id)) out.state = "stopped";
    // Never "stopped" while something of the job runs: what SIGKILL could not end is told.
    if (still > 0)
        co_return fail(fmt::format("{} did not end: {} of its processes still run", named(out), still));
    co_return out;
}

asio::awaitable<Result<store::JobRow>> Jobs::stop_by(std::string id, std::string who) {
    auto self = shared_from_this();
    auto stopped = co_await stop(id);
    if (stopped && awake(stopped->session))
        tell(*stopped, fmt::format("{} was stopped by {} from orvane's page.", named(*stopped), who));
    co_return stopped;
}

asio::awaitable<void> Jobs::stop_all(std::string reason) {
    auto self = shared_from_this();
    auto all = store_->list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{});
    for (const auto& job : all) {
        if (!(job.state == "running" || (job.state == "exited" && job.port))) continue;
        log::warn("stopping a job", {{"job", job.id}, {"why", reason}});
        auto stopped = co_await stop(job.id);
        if (!stopped) {
            log::warn("job not stopped", {{"job", job.id}, {"error", stopped.error().full()}});
            continue;
        }
        if (auto log = open_log(job.log)) {
            const std::string line = "\n[orvane] stopped: " + reason + "\n";
            (void)posix::write_all(log->get(), line.data(), line.size());
        }
    }
}

asio::awaitable<std::size_t> Jobs::end_remains(std::string id, std::optional<pid_t> group, milliseconds grace) {
    auto self = shared_from_this();
    // Marked by its token; a job whose row is gone has only its group left to find.
    auto row = store_->get_job(id);
    const std::string mark = row && *row ? job_mark((*row)->token) : std::string();
    // Each blocking step named before it is awaited: see base/gcc12_await.hpp.
    auto look = [&pool = pool_, mark, group] {
        return offload(pool, [mark, group] { return find_remains(mark, group); });
    };
    auto send = [&pool = pool_](std::vector<Remain> remains, int signal) {
        return offload(pool, [remains = std::move(remains), signal] { signal_remains(remains, signal); });
    };
    auto left_of = [&pool = pool_](std::vector<Remain> remains) {
        return offload(pool, [remains = std::move(remains)] { return still_running(remains); });
    };

    auto found_op = look();
    auto found = co_await std::move(found_op);
    if (found.empty()) co_return 0;
    log::info("ending a job's processes", {{"job", id}, {"count", std::to_string(found.size())}});
    auto term = send(found, SIGTERM);
    co_await std::move(term);
    for (auto waited = milliseconds(0); waited < grace && !found.empty(); waited += kCheckEvery) {
        co_await timer_sleep(kCheckEvery);
        auto check = left_of(std::move(found));
        found = co_await std::move(check);
    }
    // What ignored SIGTERM, and what the job started meanwhile, is killed; a look after each kill
    // finds what was started in between.
    for (int round = 0; round < kKillRounds; ++round) {
        auto again = look();
        auto left = co_await std::move(again);
        if (left.empty()) co_return 0;
        if (round == 0) log::warn("killing a job's processes", {{"job", id}, {"count", std::to_string(left.size())}});
        auto kill = send(left, SIGKILL);
        co_await std::move(kill);
        for (int i = 0; i < kKillChecks && !left.empty(); ++i) {
            co_await timer_sleep(kKillCheckEvery);
            auto check = left_of(std::move(left));
            left = co_await std::move(check);
        }
    }
    auto last_op = look();
    const auto last = co_await std::move(last_op);
    if (!last.empty())
        log::warn("a job's processes outlive SIGKILL", {{"job", id}, {"count", std::to_string(last.size())}});
    co_return last.size();
}

std::optional<store::ProcessRow> Jobs::left_behind(std::int32_t pgid) const {
    for (const auto& [id, entry] : running_)
        if (entry.pgid == pgid) return std::nullopt;
    auto rows = store_->list_processes();
    if (!rows) return std::nullopt;
    for (auto& row : *rows)
        if (row.runtime == "job" && row.pgid == pgid) return std::move(row);
    return std::nullopt;
}

}  // namespace orvane::jobs
