#pragma once
// Runs a program to its end and collects what it wrote (tests only).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace orvane::testing {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args;                       // args[0] is the program path
    std::map<std::string, std::optional<std::string>> env;  // changes to this process's environment; nullopt unsets
    int output_fd = -1;  // when set, standard output and error go there instead of to pipes
};

// Starts the program with its standard output and error on pipes (unless the launch names a
// descriptor for them); answers its pid and the read ends. `finish` reads both to the end and
// waits for it.
struct Running {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};
Running start(const Launch& launch);
// `start` with standard output and error written to the file `output`, made afresh: for a test
// that reads what the program logs while it runs.
Running start_logged(Launch launch, const std::filesystem::path& output);
Outcome finish(Running& r, std::chrono::milliseconds limit = std::chrono::seconds(60));
Outcome run(const Launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A blocking TCP socket connected to 127.0.0.1:port whose every read and write gives up after
// `limit`; -1 when it cannot connect. The caller closes it.
int connect_loopback(unsigned short port, std::chrono::milliseconds limit);

// One HTTP/1.1 GET to 127.0.0.1:port with "Connection: close"; the whole raw answer, or an
// empty text when nothing answers.
std::string http_get(unsigned short port, const std::string& target);

// Writes `raw` to 127.0.0.1:port and reads until the peer closes, waiting at most `limit` for
// each read; the raw answer (empty when nothing answers).
std::string http_exchange(unsigned short port, const std::string& raw,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// The text of a file, or an empty text.
std::string slurp(const std::string& path);
// Its last `count` bytes (all of a shorter file), without reading the rest.
std::string slurp_tail(const std::string& path, std::size_t count);

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it is missing.
std::int64_t status_kib(pid_t pid, std::string_view key);

// The descriptors the process holds.
std::size_t open_descriptors(pid_t pid);
// The TCP ports the process listens on at every address (0.0.0.0 or ::), not at one.
std::vector<unsigned short> ports_open_to_all(pid_t pid);

// The processes of the group that run: those that exist and are not zombies (a machine whose
// first process does not collect orphans keeps ended ones as zombies, which still count for kill(2)).
std::vector<pid_t> group_members(pid_t pgid);
inline bool group_runs(pid_t pgid) { return !group_members(pgid).empty(); }

}  // namespace orvane::testing
