#pragma once
// Runtime child processes: each runs as the leader of a process group of its own, with its
// standard input, output and error piped to the station. Output is cut into lines for the
// owner, error output goes to the log, the exit is published once, the whole group can be
// ended, and a running child can be handed to the next station binary across exec.
//
// Everything here runs on the station's one event-loop thread: a GroupProcess and the tasks
// that serve it are touched only from there.
//
// Invariants of a GroupProcess:
// 1. It is running from spawn or take_up until its exit task publishes the exit description,
//    once; the description is published only after the output reader delivered its last line (or
//    2 s after the exit when children of the child hold the output open).
// 2. `stopping_` is set by the first stop; later stops wait for the exit. Its store record is
//    forgotten by the stop, after the group ended.
// 3. `handed_` is set only once duplicates of all its pipes exist for the next binary; from then
//    on stop does nothing and owners report no exit for it. A hand-over that fails before that
//    leaves the child served here: readers and input restored.
// 4. Lines reach the owner's handler in the order the child wrote them, on the loop, never after
//    the reader ended or was handed back.
//
// A GroupProcess's states (state → state: function):
//   running → stopping: `stop` (the first one; `stopping_`)
//   running → exited: the exit task, once the last line was delivered (`has_exited`)
//   stopping → exited: the exit task, after SIGTERM or, past the grace, SIGKILL
//   running → handed: `hand_off`, once every pipe has a duplicate (`handed_`); a hand-over that
//                     fails leaves it running, its readers and input restored
//   (handed is final: `stop` does nothing, and the exit is not reported here.)
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/proc.hpp"

namespace orvane {
class TaskGroup;
}
namespace orvane::store {
class Store;
struct ProcessRow;
struct ProcessStart;
}  // namespace orvane::store

namespace orvane::runtime::process {

using Millis = std::chrono::milliseconds;

// Called once per line of the child's standard output, in order, on the loop. It must not
// block: nothing is read from the child while it runs.
using LineHandler = std::function<void(std::string line)>;

// What to start.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // The child's complete environment: it gets exactly these variables.
    std::map<std::string, std::string, std::less<>> env;
    std::string runtime;  // "claude", "codex": recorded with the group and named in log lines
    std::string label;    // which child this is, recorded and logged
    // The owner's group (a driver's): the child's exit task, readers and line finishers run in
    // it. Without one they run by themselves and end with the child.
    std::shared_ptr<TaskGroup> tasks;
};

// One child kept open across the exec of the next station binary. The descriptors are
// duplicates without close-on-exec; `carry` holds the output bytes read but not yet
// delivered as a line (raw bytes here, base64 in JSON).
struct HandedProcess {
    std::int32_t pgid = 0;
    std::optional<int> stdin_fd;
    int stdout_fd = -1;
    std::optional<int> stderr_fd;
    std::string carry;

    // {"pgid", "stdin", "stdout", "stderr", "carry"}.
    boost::json::value to_json() const;
    // Reads the object form; unknown keys are ignored, a carry that is not base64 is dropped.
    static Result<HandedProcess> from_json(const boost::json::value& v);
};

class Reader;
struct ExitWatch;
struct OutputEnd;
struct Input;

class GroupProcess : public std::enable_shared_from_this<GroupProcess> {
public:
    ~GroupProcess();
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    std::int32_t pgid() const { return pgid_; }
    const std::string& runtime() const { return runtime_; }
    const std::string& label() const { return label_; }

    // Writes the text and a line end (unless it ends with one) to the child's input, whole,
    // under the writer lock. Never fails: a failed write closes the input, and later writes
    // write nothing; the child's exit is what the owner then sees. A caller that stops waiting
    // (cancelled) leaves a begun line to be finished; only a failed write closes the input.
    boost::asio::awaitable<void> write_line(std::string_view text);

    bool has_exited() const;
    // The exit description once the child ended.
    std::optional<std::string> exit_description() const;
    // True once the child was handed to the next binary; this binary then leaves it alone.
    bool handed() const { return handed_; }

    // Waits for the exit description ("0", "SIGTERM", "signal 6", "unknown", "wait error: …").
    // It is told once the child's output was read to its end (every line delivered), or 2 s
    // after the exit when children of the child keep the output open.
    boost::asio::awaitable<std::string> exited();
    // The same under a limit: nothing when the time passed first.
    boost::asio::awaitable<std::optional<std::string>> exited_within(Millis limit);

    // Ends the child's group (SIGTERM, the grace, SIGKILL while the group lives) and forgets
    // its record. Once per child: later callers wait for the exit. A handed child is left alone.
    boost::asio::awaitable<void> stop(Millis grace);

    // Gives the child over to the next binary: the readers hand back their pipes, the input is
    // taken, and duplicates of all three survive exec. On failure the child stays served here.
    boost::asio::awaitable<Result<HandedProcess>> hand_off();

private:
    friend struct Assembly;
    GroupProcess() = default;

    std::int32_t pgid_ = 0;
    std::string runtime_;
    std::string label_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<Input> stdin_;
    std::shared_ptr<ExitWatch> exit_;
    std::shared_ptr<OutputEnd> output_end_;
    std::shared_ptr<Reader> out_;
    std::shared_ptr<Reader> err_;
    std::shared_ptr<TaskGroup> tasks_;
    bool stopping_ = false;
    bool handed_ = false;
};

// Starts the child in a new process group, records the group in the store and starts its
// readers and exit task. "failed to spawn {program}: {error}"; when the record cannot be
// stored, the child is ended before the store's error is returned. Nothing starts once the
// launch's group has stopped.
boost::asio::awaitable<Result<std::shared_ptr<GroupProcess>>> spawn(boost::asio::any_io_executor ex, Launch launch,
                                                                    std::shared_ptr<store::Store> store,
                                                                    LineHandler on_line);

// Rebuilds a child that the previous binary handed over (its record is already stored).
// "descriptor {fd} was not handed over" when a descriptor is not open.
// Its tasks run in `tasks` when given (refused once that group has stopped).
Result<std::shared_ptr<GroupProcess>> take_up(boost::asio::any_io_executor ex, const HandedProcess& handed,
                                              std::string runtime, std::string label,
                                              std::shared_ptr<store::Store> store, LineHandler on_line,
                                              std::shared_ptr<TaskGroup> tasks = nullptr);

// The exit description of a raw wait status.
std::string describe(int status);

// Whether any process of the group exists (signal 0 to the negated id).
bool group_alive(pid_t pgid);
// Sends the signal to the whole group; the kill(2) result.
int signal_group(pid_t pgid, int signal);

// SIGTERM, then a check every 100 ms for up to the grace (at least one), then SIGKILL when
// the group still lives. For groups this binary does not serve (jobs end theirs with it).
boost::asio::awaitable<void> end_group(pid_t pgid, Millis grace);
// The rest of `end_group` for a group that was sent SIGTERM already: the checks within the grace,
// then SIGKILL when the group still lives.
boost::asio::awaitable<void> kill_group_after(pid_t pgid, Millis grace);

// Waits until the process ended: its wait status when it is our child, nothing otherwise.
boost::asio::awaitable<std::optional<int>> wait_exit(pid_t pid);

// The process's start as the system counts it: this boot's id and its start in clock ticks after
// the boot. None when /proc cannot say. Blocking: two small reads of /proc.
std::optional<store::ProcessStart> start_of(pid_t pid);

// What a recorded group is judged by, as it is now.
struct Seen {
    std::optional<std::string> boot_id;  // this boot's; none when unreadable
    std::optional<proc::Stat> leader;    // the process whose id the group has, if one exists
    bool group_alive = false;            // some process of the group exists
};
// Seen now, for a group id. Blocking: small reads of /proc and one kill(2).
Seen seen_now(pid_t pgid);
// Whether a group recorded with its leader's start is still the one that was started: in the same
// boot, and the process that has the group's id is that leader (same start tick), or there is
// none and the group lives on without it (a group's id is not given to another process while any
// member lives). The wall clock plays no part. When the boot id cannot be read now, only the
// existence of the group counts.
bool ours_by_start(const store::ProcessStart& start, const Seen& seen);

// Whether the start derived from `ps -o etime=` output ([[DD-]HH:]MM:SS, blanks around it
// allowed) lies within 4,999 ms of the recorded start; nothing when the output is not that form.
// Only for rows recorded without the leader's start (by an earlier version).
std::optional<bool> start_agrees(std::string_view etime_output, std::int64_t started_at, std::int64_t now_ms);
// Whether a recorded group is still the one that was started: by `ours_by_start` when the row
// has the leader's start; a row of an earlier version, without it, as then: its leader's age
// (`ps`) agrees with the row's wall-clock start within 4,999 ms, and the group exists (when the
// age cannot be read, only the existence of the group counts).
boost::asio::awaitable<bool> still_ours(const store::ProcessRow& row);
// `still_ours` for many groups at once, one `ps` run for up to 256 leaders of rows without a
// start: blocking, for the blocking pool. The verdicts in the order of `rows`.
std::vector<bool> still_ours_now(std::span<const store::ProcessRow> rows);

// Ends the runtime groups an earlier station process left behind: every recorded group
// except jobs and the ones handed to this binary is ended when it is still ours, and its
// record forgotten either way. The count of groups ended, or the store's error.
boost::asio::awaitable<Result<std::size_t>> reap_stale_groups(store::Store& store,
                                                              const std::set<std::int32_t>& handed);

}  // namespace orvane::runtime::process
