#pragma once
// Starting child processes and waiting for them, one child at a time by its own pid.
//
// Children are started with fork and exec: every descriptor above 2 is closed in the child,
// signal dispositions and the signal mask are reset, the open files limit is the one the station
// found at its start (not the one it raised itself to), and the station never waits on "any
// child", so that no owner's exit status is taken by another.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/posix.hpp"

namespace orvane::spawn {

// `descriptor`: the stream goes to the request's `descriptor` (a log file, say), duplicated into
// the child; the caller keeps its own and closes it.
enum class Stdio { pipe, null, inherit, descriptor };

struct SpawnRequest {
    std::string program;  // a path, or a name looked up on the child's PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // The child's complete environment; absent: the station's own.
    std::optional<std::map<std::string, std::string, std::less<>>> env;
    // Leader of a new process group whose id is its pid.
    bool new_group = true;
    Stdio in = Stdio::pipe;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::pipe;
    // Where the streams marked Stdio::descriptor go.
    int descriptor = -1;
};

// The station's ends of the pipes asked for; close-on-exec like every descriptor we hold.
struct Child {
    pid_t pid = -1;
    posix::UniqueFd in, out, err;
};

// Starts the child. The error's message is the system's text for the failure (a missing
// program is ENOENT, a bad working directory the chdir error).
Result<Child> spawn(const SpawnRequest& request);

// Where a program name resolves on a PATH value (a name holding "/" is taken as it is).
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path);

// Waits until the process ends, without blocking the loop. For a child of this process: its
// wait status (the child is reaped). For a process that is not our child: nothing once it is
// gone. Fails only when waiting itself fails.
boost::asio::awaitable<Result<std::optional<int>>> wait_pid(boost::asio::any_io_executor ex, pid_t pid);

// The most of a command's output and of its error that `run` keeps.
inline constexpr std::size_t kRunOutputLimit = std::size_t(1) << 20;

// What a command run to its end left.
struct Ran {
    int status = 0;   // its wait status
    std::string out;  // what it wrote to a piped standard output
    std::string err;  // and to a piped standard error
    // Set when its piped input could not be written whole (it ended without reading it all).
    std::error_code input_error;
    // Whether it exited by itself, and its exit code then (-1 when a signal ended it).
    bool exited() const;
    int code() const;
};

// Runs the command to its end: `input` is written to its standard input when that is piped,
// which is then closed; its piped output and error are collected, each up to `kRunOutputLimit`
// bytes. Its process (its group, when it leads one) is killed when `limit` passes first, which fails with "timed out" tagged
// "timeout", and when the caller gives up the wait, which fails with "cancelled" tagged
// "cancelled"; either way it is reaped before this returns. A failure to start is the spawn's
// error.
boost::asio::awaitable<Result<Ran>> run(boost::asio::any_io_executor ex, SpawnRequest request,
                                        std::chrono::milliseconds limit, std::string input = {});

// `run` for the blocking pool: the command gets no input (a piped standard input is closed at
// once), and the calling thread waits for it. The same limits, output caps and errors as `run`;
// a caller cannot give up the wait.
Result<Ran> run_blocking(const SpawnRequest& request, std::chrono::milliseconds limit);

// Runs a command with no input and captures its standard output; nothing when it cannot
// be started.
boost::asio::awaitable<std::optional<std::string>> capture_output(boost::asio::any_io_executor ex,
                                                                  std::string program,
                                                                  std::vector<std::string> args);

}  // namespace orvane::spawn
