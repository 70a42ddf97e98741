#pragma once
// What runs for a job: found by the mark every process of the job inherits in its environment
// (which a new session, `setsid`, or a parent's end leaves in place), by the job's process group,
// and by descent from these. Each process is named by its id and its start tick, so that an id
// the system has given to another process meanwhile gets no signal.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::jobs {

// One process of a job.
struct Remain {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    bool operator==(const Remain&) const = default;
};

// The most processes one look finds for a job; a job with more is ended in several rounds.
inline constexpr std::size_t kMostRemains = 4'096;
// How much of a process's starting environment is read for the mark.
inline constexpr std::size_t kEnvironRead = 256 * 1024;

// The environment entry that marks the processes of the job (its wrapper's and their children's):
// its token's, which no other job has, on this station or another one of the machine. Empty for
// an empty token: such a mark finds nothing.
std::string job_mark(std::string_view token);

// The processes that run for a job now: every process whose starting environment holds `mark`
// (when it is not empty),
// the members of `group` when it is given (a group known to be the job's) or when a marked
// process is in it, and every descendant of these; never this process, never one that has ended
// (a zombie). At most kMostRemains. Blocking: a look through /proc.
std::vector<Remain> find_remains(std::string_view mark, std::optional<pid_t> group);

// Sends the signal to each process that is still the one found (through a pidfd where the
// system has them, so that the check and the signal cannot be told apart by a reused id).
// Blocking: small reads of /proc.
void signal_remains(std::span<const Remain> remains, int signal);

// Those that still run. Blocking: small reads of /proc.
std::vector<Remain> still_running(std::span<const Remain> remains);

}  // namespace orvane::jobs
