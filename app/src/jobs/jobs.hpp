#pragma once
// Background jobs that agents start: shell commands that outlive their turns (a build, a test
// run), services kept up on a port, and watches. The service owns their rows, their logs and exit
// files under jobs/, the helper script through which a job talks back to its agent, and the
// processes that this station process started or follows again after a restart.
//
// Every operation runs on the event loop: the table of running jobs and the notice address are
// the loop's alone and need no lock (the store guards itself).
//
// A job row's states, and who moves them:
//   (new) → running: start_id, spawn
//   running → exited: the waiter, a process that ended by itself (a service then waits to be
//     started again: exited → running by the restart task, or → failed when that start fails)
//   running | exited → stopped: stop (the waiter writes it for a process this station runs)
//   (new) → failed: start_id, when the first start fails; running → failed: relaunch
// "stopped" and "failed" are final, and so is "exited" without a port.
//
// Invariants:
// 1. A job's process is the wrapper shell, the leader of a process group of its own. It writes the
//    command's exit status to jobs/exit/<id> before it exits, so that an end is known even when no
//    station process watched it. Its output goes into its pipe, jobs/pipes/<id>, which the station
//    process that runs or follows it moves into its log (jobs/output.hpp); an end is handled once
//    what the wrapper's group wrote before it is in the log.
// 2. `running_` holds a job from the moment its process started (or was followed again after a
//    restart) until its end was handled. A stopped job's end is in the store before its entry
//    leaves, so a stop that waits for the entry reads the row as "stopped".
// 3. A job's stopped flag is set by a stop before it signals the group, and read by the waiter
//    once the process ended: a stopped job is recorded as "stopped", never reported or restarted.
//    A stop also leaves jobs/exit/<id>.stopped before it signals, removed once the store holds the
//    job as "stopped": an end, a service's restart and a relaunch that find it treat the job as
//    stopped, so a job asked to stop never starts again, whether or not the store could write at
//    the time.
// 4. A started process has its "job" process row until its end is handled or the job is stopped;
//    a process whose process row or job row could not be written is killed at once, so that no
//    job runs that nobody follows.
// 5. Waiters and restart tasks run in `tasks_` and hold the service weakly. Once `close` was
//    called they record nothing, tell nobody and start nothing: the jobs outlive this station
//    process, and the next one follows them again (`relaunch`).
// 6. Posted notices are written by one writer task at a time, batch after batch in the order they
//    arrived; a notice is answered only after its batch's transaction ended, with success only
//    when it was committed. The writer runs while `Posted::writing` is set; it is cleared, and
//    every notice still queued is answered, when the writer ends in any way.
// 7. An end the store could not write is written again later (`record_end_later`), until it is or
//    the row moved on; a service is started again only once its end is written.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "data_dir.hpp"
#include "jobs/output.hpp"

namespace boost::asio {
class thread_pool;
}
namespace orvane::store {
class Store;
struct JobRow;
struct ProcessRow;
}  // namespace orvane::store
namespace orvane::mcp {
struct Tool;
}

namespace orvane::jobs {

// Hands a notice to a session's agent: (session key, text).
using TellFn = std::function<void(std::string_view session, std::string_view text)>;
// The web link by which the workspace's members open a service's port: (session key, job id).
using LinkFn = std::function<std::optional<std::string>(std::string_view session, std::string_view job)>;
// A session's workspace directory; none for an unknown session (or a store failure).
using WorkspaceFn = std::function<std::optional<std::filesystem::path>(std::string_view session)>;

// A notice is cut to this many characters.
inline constexpr std::size_t kNoticeChars = 4'000;
// A session is awake while it runs a turn or was active this recently.
inline constexpr std::int64_t kAwakeMs = 300'000;
// A log is read from at most this many bytes before its end.
inline constexpr std::size_t kTailBytes = 65'536;
// Lines of the log quoted in an end report.
inline constexpr std::size_t kReportLines = 20;
// Running jobs one session may have.
inline constexpr std::size_t kMaxRunning = 20;
// A service that ran this long is started again at once.
inline constexpr std::chrono::seconds kShortRun{60};

// The helper script jobs/bin/orvane-job, whole.
extern const std::string_view kHelperScript;

// The last `n` lines of a log as one text, lines joined by line feeds (none at the end). Only the
// last kTailBytes bytes are read, so the first line may be a partial one; invalid UTF-8 is
// replaced. Empty when the file cannot be opened or is not a regular file.
std::string tail(const std::filesystem::path& log, std::size_t n);

// The log's modification time in milliseconds since the Unix epoch; none when its metadata cannot
// be read. Blocking (one stat).
std::optional<std::int64_t> output_at(const std::filesystem::path& log);

// The exit status a job's wrapper wrote to its exit file; none when the file is missing or holds
// anything but a decimal 32-bit integer (blanks around it allowed).
std::optional<std::int32_t> exit_code_of(const std::filesystem::path& file);

// How long a service waits before it is started again: 1, 2, 4 … 32, then 60 s after a short run
// (by the restarts so far); none after a run of kShortRun or more.
std::optional<std::chrono::seconds> restart_delay(std::int64_t restarts, std::chrono::milliseconds ran_for);

// A job's name holds at most this many characters: a given name is cut to them, and so is the
// command's first word when it stands in.
inline constexpr std::size_t kNameChars = 60;
// A given name longer than this is refused rather than cut: it is no short name.
inline constexpr std::size_t kLongestName = 200;
// The longest command, in bytes. The system takes at most 128 KiB in one argument of a program,
// and every job_list carries the command of each job.
inline constexpr std::size_t kLongestCommand = 65'536;

// Whether an id is one plain file name (letters, digits, _ and -, at most 200): the names of a
// job's log, exit, stop and pipe files.
bool plain_id(std::string_view id);

// Why a given name is refused: longer than kLongestName characters after trimming, or holding a
// control character. None for a name that is taken.
std::optional<std::string> refused_name(std::string_view name);
// A job's name: the given one trimmed and cut to kNameChars characters; when that is empty the
// command's first word (ended by white space or a control character), cut the same way; "job"
// when it has none.
std::string job_name(std::string_view name, std::string_view command);

class Jobs : public std::enable_shared_from_this<Jobs> {
public:
    // Makes jobs/logs, jobs/bin and jobs/exit under `data`, writes the helper script (mode 0755)
    // and its alias bin/tovik-job (a symbolic link to "orvane-job", replaced unless it already
    // points there). Blocking. Any failure is returned and no service is made. `pool` is the
    // blocking pool, which outlives the service. `time` measures how long a job ran and paces a
    // service's restarts (a stop's grace is real time: a real process is given it). `output`
    // bounds the logs and reads the data disk's room. Also makes jobs/pipes.
    static Result<std::shared_ptr<Jobs>> create(boost::asio::any_io_executor executor,
                                                std::shared_ptr<store::Store> store, boost::asio::thread_pool& pool,
                                                const std::filesystem::path& data, TellFn tell, LinkFn link,
                                                SteadyTime time = SteadyTime::real(), OutputRules output = {});
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // ---- The service (jobs/jobs.cpp)
    // Where job processes post their notices: handed to the jobs started from now on, and kept in
    // jobs/notify, where the helper script looks first, so that the jobs an earlier station process
    // started post here too. Jobs started before this get an empty address. Fails when the file
    // cannot be written (an older address there would send the jobs' tokens elsewhere).
    boost::asio::awaitable<Status> set_notify_url(std::string url);
    // Tells the job's session; the sessions of remote tasks ("remote:…") are told nothing here, the
    // station that asked for the task collects its notices itself.
    void tell(const store::JobRow& job, std::string_view text) const;
    // `Job "{name}" ({id})`, or `Service "{name}" ({id}, port {port})`.
    static std::string named(const store::JobRow& job);
    // Whether the session runs a turn or was active less than kAwakeMs before `now`; false for an
    // unknown session or a store failure.
    bool awake(std::string_view session, std::int64_t now = clock::now_ms()) const;
    // A notice a job posted, as the bytes it sent: found by its token, trimmed, cut to
    // kNoticeChars characters (invalid UTF-8 replaced), stored and told to the job's session as
    // "{label} says: {text}". "unknown job token", "nothing to say", "{label} has ended: …" for a
    // job that does not run (its token outlives it), or the store's error. Only
    // the notice's first characters are converted, so a long body costs no more than a short one;
    // both views are read before this returns.
    // Notices that arrive together are stored together, one transaction on the blocking pool, in
    // the order they arrived; each is answered once its batch was committed (a failed batch
    // answers its error to each of its notices). After `close`, "the station is shutting down".
    boost::asio::awaitable<Status> notified(std::string_view token, std::string_view text);
    // Whether a notice with this token would be taken now, judged before its body is read: the
    // refusal `notified` would give for an unknown token, an ended job or a closing service, or
    // the store's error. One short statement of the store, on the caller's thread.
    Status takes_notice(std::string_view token) const;
    std::optional<std::string> link(std::string_view session, std::string_view job) const {
        return link_ ? link_(session, job) : std::nullopt;
    }
    const data_dir::Jobs& dir() const { return dir_; }
    store::Store& store() const { return *store_; }

    // Marks the service as closing (once, for good) and tells its waiters and restart tasks to
    // stop. Running jobs keep running; an end seen from now on is neither recorded nor told, and
    // no service is started again.
    void close();
    bool closing() const { return closing_.load(); }
    // After close: waits up to `limit` for the service's tasks to end; answers how many still run.
    boost::asio::awaitable<std::size_t> settle(std::chrono::milliseconds limit);

    // ---- Job processes (jobs/processes.cpp)
    // Starts the job's wrapper shell in a group of its own (output appended to its log, PATH with
    // jobs/bin first, the job's variables, PORT for a service), records the process, marks the row
    // running (restarts raised by `increment`: 0 for a first start, 1 for a start again) and
    // starts its waiter.
    Status spawn(const store::JobRow& job, std::int64_t increment);
    // Handles the end of a job's process (whose waiter ended what it left running): forgets the
    // group's record (`end_group`), records the end, and unless it was stopped tells the session
    // with the log's last lines and, for a service, starts it again after its delay.
    void ended(const std::string& id, std::int32_t pgid, std::optional<std::int64_t> exit_code,
               std::chrono::milliseconds ran_for, bool end_group, bool stopped);
    // Stops one job and gives its row after the stop, once nothing of it runs: whatever runs for
    // it (`end_remains`, 5 s of grace) ends, whether the job still runs, ended or was stopped.
    // "no job {}"; "{named} did not end: {n} of its processes still run" when something outlived
    // SIGKILL. A stopped or failed job keeps its state. A stop the store cannot write yet is kept
    // beside the job and written later; the row given says "stopped" all the same.
    boost::asio::awaitable<Result<store::JobRow>> stop(std::string id);
    // A member's stop from the admin pages: the session is told who stopped the job when it is awake.
    boost::asio::awaitable<Result<store::JobRow>> stop_by(std::string id, std::string who);
    // Stops every running job and every service waiting to start again, one after another, and
    // appends "[orvane] stopped: {reason}" to each one's log.
    boost::asio::awaitable<void> stop_all(std::string reason);
    // Ends what runs for the job (jobs/remains.hpp: the processes marked with its token, `group`
    // when it is known to be the job's, and their descendants): SIGTERM, up to `grace` for them to go, then SIGKILL
    // and a look for what was started meanwhile, a few rounds. Answers how many still run (0 once
    // nothing of the job runs). The looks run on the blocking pool.
    boost::asio::awaitable<std::size_t> end_remains(std::string id, std::optional<pid_t> group,
                                                    std::chrono::milliseconds grace);
    // The process row of a job's group that an earlier station process left running; none when
    // this process runs the group itself or no "job" row has it.
    std::optional<store::ProcessRow> left_behind(std::int32_t pgid) const;
    // Whether this station process runs or follows the job (tests and the views read it).
    bool runs(std::string_view id) const { return running_.contains(id); }
    // Whether a stop of the job waits beside it for the store (invariant 3).
    bool stop_kept(std::string_view id) const;

    // ---- Tools and views (jobs/tools.cpp and a file per tool, jobs/views.cpp)
    // job_start, job_list, job_log and job_stop, in that order. Each handler holds the service
    // weakly and answers "the station is shutting down" once it is gone.
    std::vector<mcp::Tool> tools(WorkspaceFn workspace_of);
    // job_list's answer: the session's jobs, newest first, pretty-printed, a service with its
    // link; "No jobs." when it has none.
    Result<std::string> list(std::string_view session);
    // Deletes the session's ended jobs (a service waiting to start again and running jobs stay)
    // with their notices, exit files and the logs that lie under jobs/; gives the deleted ids.
    Result<std::vector<std::string>> clear_ended(std::string_view session);

    // ---- Starts and relaunch (jobs/start.cpp)
    // Checks the request and creates and starts the job; the row as stored. An `id` that exists
    // gives that row unchanged, with nothing checked or started. A job whose first start failed
    // stays as "failed" and the start's error is returned. Refused while the data disk has less
    // free than its floor (`space_floor`).
    Result<store::JobRow> start_id(std::string_view session, std::string_view name, std::string_view command,
                                   const std::filesystem::path& cwd, std::optional<std::uint16_t> port, bool watch,
                                   std::optional<std::string> id);
    // After this station process started: follows the jobs whose processes went on, reports
    // those that ended unwatched (by their exit files), starts again those that did not survive
    // and the services waiting to start, and ends job groups that belong to no running job.
    boost::asio::awaitable<void> relaunch();

private:
    Jobs(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store, boost::asio::thread_pool& pool,
         data_dir::Jobs dir, TellFn tell, LinkFn link, SteadyTime time, OutputRules output);

    struct Running {
        std::int32_t pgid = 0;
        std::shared_ptr<std::atomic<bool>> stopped;
    };
    // The stop file of invariant 3: kept (false when it could not be made), and forgotten.
    bool keep_stop(std::string_view id);
    void forget_stop(std::string_view id);
    // Writes a job's end, or, when the store cannot, starts writing it again later (invariant 7).
    // A service is started again after `restart` once its end is written.
    void record_end(const std::string& id, std::string state, std::optional<std::int64_t> code,
                    std::optional<std::chrono::milliseconds> restart = std::nullopt);
    static boost::asio::awaitable<void> record_end_later(std::weak_ptr<Jobs> weak, std::string id, std::string state,
                                                         std::optional<std::int64_t> code,
                                                         std::optional<std::chrono::milliseconds> restart);
    // The pump of a job this process follows again, when the job has a pipe (one an earlier
    // version started writes its log itself), started in the service's group; none otherwise.
    std::shared_ptr<LogPump> follow_output(const store::JobRow& job);
    // Removes the job's entry when it is the one of this group (a later process's stays).
    void forget_running(const std::string& id, std::int32_t pgid);
    // Follows a job whose process went on through a restart.
    void follow(const store::JobRow& job, std::int32_t pgid);
    // Starts `task` in the service's group.
    void start_task(boost::asio::awaitable<void> task);
    // Queues a notice (its text already cut) for the writer, starting the writer when none runs.
    boost::asio::awaitable<Status> post_notice(std::string token, std::string text);
    // Writes the queued notices batch after batch until none is left.
    static boost::asio::awaitable<void> write_notices(std::weak_ptr<Jobs> weak);

    // Constant after construction.
    const std::shared_ptr<store::Store> store_;
    boost::asio::thread_pool& pool_;
    const data_dir::Jobs dir_;
    const TellFn tell_;
    const LinkFn link_;
    const SteadyTime time_;
    const OutputRules output_;

    // Loop only.
    std::string notify_url_;
    std::map<std::string, Running, std::less<>> running_;
    // The size of the last `list` answer, which the next one reserves.
    std::size_t list_size_ = 0;
    TaskGroup tasks_;
    std::atomic<bool> closing_{false};
    // Notices waiting for the writer, and whether it runs (jobs/jobs.cpp).
    struct Posted;
    std::shared_ptr<Posted> posted_;
};

}  // namespace orvane::jobs
