#pragma once
// A job's output on its way to its log. The job writes into a pipe, a FIFO under jobs/pipes/ (so
// that the next station process finds it again after a restart or a hand-over), and the station
// moves what arrives into the log on the blocking pool, within two budgets:
// - a log holds at most `bound` bytes: when the next piece would pass it, the log is made anew
//   from a line saying that earlier output was dropped and the log's latest half (from the start
//   of a line), and renamed over the old one, so that every reader by path (job_log, the end
//   report, the event streams' followers) reads one file whose tail is the job's latest output;
// - while the data disk has less free than its floor (`space_floor`), nothing is written: the
//   output is read and dropped, so that the job never waits on it, and a line saying how much was
//   dropped is written once there is room again.
// The wrapper shell of the job holds the FIFO open for reading too, so that the job's writes never
// fail while no station reads them: they wait in the pipe (1 MiB where the system allows) and then
// block until the next station process reads on.
//
// Invariants:
// 1. One round runs at a time (`mutex_`), on the blocking pool: the loop only waits for the pipe
//    to become readable (`pump`) and asks for the rounds.
// 2. `size_` is the size of the log file `log_` names, as this pump wrote it: read from the file
//    when it is opened and again before each cut, then grown by each write.
// 3. The log never grows past `bound` through this pump: a piece that would pass it is written
//    after a cut, which keeps at most half of it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/posix.hpp"

namespace orvane::jobs {

// A job's log keeps at most its last 16 MiB.
inline constexpr std::uint64_t kLogBound = std::uint64_t(16) << 20;

// A disk's room: the bytes this user may still write and its size; both 0 when unknown.
struct Space {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};
// Reads the room of the disk holding a folder. Blocking (statvfs); called on the blocking pool
// and, for a start, on the loop.
using SpaceFn = std::function<Space(const std::filesystem::path&)>;
// The system's answer (statvfs).
Space disk_space(const std::filesystem::path& dir);

// The free space a job's output never takes: the larger of 256 MiB and 2% of the disk, but at
// most a quarter of it. 256 MiB leaves the store room to record the job's end and the turns going
// on meanwhile (its write-ahead log grows before each checkpoint), and the station room for its
// own logs and a hand-over; 2% keeps a large disk from being run to its last bytes, where other
// programs and the file system itself start failing; the quarter lets a small disk run jobs at all.
std::uint64_t space_floor(std::uint64_t total);
// Whether `space` is under its floor; an unknown size never is.
bool under_floor(const Space& space);

// How a job's output reaches the disk.
struct OutputRules {
    std::uint64_t bound = kLogBound;
    SpaceFn space = disk_space;
};

// The FIFO of a job: made anew (any file at its path removed first), owner-only, and both of its
// ends: the station's reading end (without waiting) and the job's writing end, which blocks when
// the pipe is full.
struct JobPipe {
    posix::UniqueFd read;
    posix::UniqueFd write;
};
Result<JobPipe> make_pipe(const std::filesystem::path& fifo);
// The reading end of a FIFO made earlier, opened without waiting; it must be a FIFO.
Result<posix::UniqueFd> open_pipe(const std::filesystem::path& fifo);

class LogPump {
public:
    // Takes the pipe's reading end and opens `log` for appending (created when missing, mode 0666
    // before the umask, a regular file only).
    static Result<std::shared_ptr<LogPump>> open(posix::UniqueFd pipe, std::filesystem::path log, OutputRules rules);

    struct Round {
        // Every writer of the pipe has gone (or reading it failed): nothing more will come.
        bool ended = false;
        // The pipe had nothing more to read.
        bool drained = false;
    };
    // Blocking: moves what the pipe holds now, at most kRound bytes, into the log.
    Round round();
    // A second reading end of the pipe, open as long as the pump is, for the loop's wait.
    int wait_fd() const { return wait_.get(); }

    // At most this many bytes per round: a chatty job takes turns with everything else.
    static constexpr std::size_t kRound = std::size_t(1) << 20;

private:
    LogPump(posix::UniqueFd pipe, posix::UniqueFd wait, posix::UniqueFd log, std::filesystem::path path,
            std::uint64_t size, OutputRules rules);
    // Writes a piece of output, or counts it as dropped when `room` is false or the write fails.
    void put(std::string_view piece, bool room);
    // Writes `bytes` at the log's end; false when the write failed.
    bool append(std::string_view bytes);
    // Makes the log anew from the marker, its latest part and `piece`, keeping at most half the bound.
    bool cut(std::string_view piece);

    // Constant after construction.
    const std::filesystem::path path_;
    const OutputRules rules_;
    const posix::UniqueFd wait_;

    // Guarded by mutex_ (invariant 1).
    std::mutex mutex_;
    posix::UniqueFd pipe_;
    posix::UniqueFd log_;
    std::uint64_t size_ = 0;
    // Whether the log's last byte ends a line.
    bool at_line_start_ = true;
    // Output dropped since the last write, for the line that says so.
    std::uint64_t dropped_ = 0;
    std::vector<char> buffer_;
};

// Moves the job's output into its log until every writer of the pipe has gone or the caller is
// cancelled (the service closing: the next station process reads on).
boost::asio::awaitable<void> pump(std::shared_ptr<LogPump> pump, boost::asio::thread_pool& pool);
// Moves what the pipe holds now into the log: the output a process wrote before it ended, read
// before its end is reported.
boost::asio::awaitable<void> drain(std::shared_ptr<LogPump> pump, boost::asio::thread_pool& pool);

}  // namespace orvane::jobs
