#pragma once
// Facts about processes read from /proc: a process's stat line (its state, parent, group and
// the time it started after boot), its starting environment, the machine's boot id, and the
// processes there are. Blocking reads of small files; each is bounded.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::proc {

// The fields of /proc/PID/stat this station judges processes by.
struct Stat {
    pid_t pid = 0;
    char state = '?';  // 'R', 'S', 'D', 'Z' (a zombie: ended, not yet collected), …
    pid_t ppid = 0;
    pid_t pgrp = 0;
    // Field 22: when the process started, in clock ticks after the machine's boot. It never changes
    // for a process and does not follow the wall clock, so that with the boot id it names one
    // process for good, where the process id is reused.
    std::uint64_t start_ticks = 0;
    bool operator==(const Stat&) const = default;
};

// Reads a stat line: "pid (comm) state ppid pgrp …". The command name may hold blanks and
// parentheses; it ends at the line's last ')'. None when the line is not that form.
std::optional<Stat> parse_stat(std::string_view line);
// The stat of a process; none when it does not exist (or /proc cannot be read).
std::optional<Stat> read_stat(pid_t pid);
// The machine's boot id (/proc/sys/kernel/random/boot_id), new at every boot; none when unreadable.
std::optional<std::string> boot_id();
// Whether the process exists and has not ended (a zombie has ended).
bool runs(pid_t pid);

// The ids of the processes there are, at most `limit` of them.
std::vector<pid_t> pids(std::size_t limit);
// The process's starting environment (NUL-separated "NAME=value" entries), its first `limit`
// bytes; none when it cannot be read (another user's process, or one that ended).
std::optional<std::string> environ_of(pid_t pid, std::size_t limit);
// Whether a NUL-separated environment holds the exact entry "name=value".
bool holds_entry(std::string_view environ, std::string_view entry);

}  // namespace orvane::proc
