#pragma once
// Outside commands the station runs for an answer (a profile's status command, an agent tool's
// version): child processes driven by the loop, at most `at_once` at a time, the others waiting
// their turn. They never hold a thread: a command that hangs until its limit costs a place here
// and nothing of the blocking pool's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.hpp"
#include "base/spawn.hpp"

namespace orvane {

class AsyncMutex;

class Commands {
public:
    static constexpr std::size_t kAtOnce = 4;

    explicit Commands(const boost::asio::any_io_executor& executor, std::size_t at_once = kAtOnce);
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // `spawn::run` once a place is free: killed after `limit` ("<program> <args> timed out",
    // tagged "timeout"), and when the caller gives up, also while it waits for a place.
    boost::asio::awaitable<Result<spawn::Ran>> run(spawn::SpawnRequest request, std::chrono::milliseconds limit);

private:
    std::unique_ptr<AsyncMutex> places_;
};

// `Commands::run` on `commands`, or straight away when there is none (a component built
// without one, as a bare test builds it).
boost::asio::awaitable<Result<spawn::Ran>> run_command(Commands* commands, spawn::SpawnRequest request,
                                                       std::chrono::milliseconds limit);

}  // namespace orvane
