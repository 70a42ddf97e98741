#pragma once
// Standard output for the program's long-running commands: log lines are written by a thread of
// their own, so that a thread that logs never waits on whoever reads the output.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace orvane::log {

// Lines handed to a thread of their own that writes them to `fd`: whoever hands a line over never
// waits on whoever reads the output (a paused terminal, a pipe nobody drains). At most `backlog`
// bytes wait at once; a line past that is left out and counted, and the count is written in its
// place once the output moves again. A write the reader refuses (the pipe closed) is dropped.
class BackgroundOutput {
public:
    BackgroundOutput(int fd, std::size_t backlog);
    // The writing thread ends once it has written what it holds; it is never waited for.
    ~BackgroundOutput();
    BackgroundOutput(const BackgroundOutput&) = delete;
    BackgroundOutput& operator=(const BackgroundOutput&) = delete;

    void put(std::string_view line);
    // Waits at most `limit` until every line handed over so far is written (false when not).
    bool drain(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// From here on the loggers write standard output through a BackgroundOutput. Called once, before
// other threads log.
void write_in_background();
// Waits at most `limit` for the lines logged so far to be written; at once without
// `write_in_background`.
bool drain(std::chrono::milliseconds limit);

// Logs `message` as an error with the error's text, lets the output take the last lines (at most
// a second) and ends the process with status 1 at once, running no destructors: for a failure
// after which nothing of the process may go on.
[[noreturn]] void end_process(std::string_view message, std::string_view error);

}  // namespace orvane::log
