#pragma once
// The Codex app-server host of one profile: the long-lived `codex app-server` child that all
// Codex threads of the profile share, spoken to in JSON-RPC over its standard input and output.
// This module starts a host (command line, environment, working directory), tells whether a
// running host still fits its profile, sends requests and waits for their replies, and fails
// whatever waits on a host when its app-server ends.
//
// A host, its tables and its exit watch live on the station's one event-loop thread, with the
// routing of its output (runtime/codex_messages.hpp) and the sessions on it; nothing else
// touches them, so they take no locks. The init lock is an AsyncMutex because it is held across
// the waits of the initialize exchange, not against another thread. A host's background tasks
// (its exit watch, its refusals, the unsubscribing of dropped sessions, and its process's readers
// and exit task) run in the task group of the driver that made it.
//
// Invariants of a Host:
// 1. Every request takes the next id (`next_id_`, handed over with the host, so ids never repeat
//    for one app-server) and has its reply slot in `pending` from before its line is written
//    until exactly one of these takes it out: its reply, its limit, the deaf stop (all waiting
//    requests fail with the limit's text) or the exit watch. A reply whose slot is gone is
//    dropped.
// 2. `ready` is set only under the init lock, after the app-server answered "initialize" and
//    "initialized" was written; a hand-over that finds the lock held hands the host over not
//    ready.
// 3. A thread's handler is in `threads` from its session's open or take-up until the session is
//    disposed of, handed over or dropped, or the app-server ends; another session of the same
//    thread replaces it, and a session removes only its own handler.
// 4. The exit watch runs once per process: unless the process was handed over, it empties
//    `pending` (each fails with "codex app-server exited (…)") and `threads` (each handler is told
//    HostExited), so nothing waits on an ended app-server.
// 5. Requests the app-server sends the station are refused, each with a line of its own written
//    apart from the reader, which never waits for the child's input.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "profiles.hpp"
#include "runtime/codex_messages.hpp"
#include "runtime/process.hpp"

namespace orvane {
class TaskGroup;
}
namespace orvane::config {
struct Profile;
}
namespace orvane::store {
class Store;
}

namespace orvane::runtime::codex {

// How long a request waits for its reply. One hung app-server must not hold every session of
// its profile for ever.
inline constexpr std::chrono::milliseconds kRequestLimit{60'000};

// How long an outdated, hung or deaf app-server gets to end after SIGTERM.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// The CA bundle a host is pointed at when its environment names none.
inline constexpr std::string_view kCaBundle = "/etc/ssl/cert.pem";

class Host {
public:
    // What a launch or a take-up made: the process and the tables its output is routed into.
    // The host keeps it whole. Only through `start` and `take_up`; public for make_shared.
    struct Launched {
        boost::asio::any_io_executor executor;
        std::string profile;
        std::string signature;
        std::shared_ptr<process::GroupProcess> process;
        std::shared_ptr<PendingTable> pending;
        std::shared_ptr<ThreadTable> threads;
        std::shared_ptr<TaskGroup> tasks;
        // The id of the next request; it grows with every request.
        std::int64_t next_id = 1;
    };
    Host(Launched made, bool ready);

    // Starts the profile's app-server with `program` and starts its exit watch. The host's
    // background tasks run in `tasks`.
    static boost::asio::awaitable<Result<std::shared_ptr<Host>>> start(boost::asio::any_io_executor ex,
                                                                       const config::Profile& profile,
                                                                       std::string program,
                                                                       std::shared_ptr<store::Store> store,
                                                                       std::shared_ptr<TaskGroup> tasks);

    // Starts a host from a prepared launch: the child's output is routed, its exit watched.
    static boost::asio::awaitable<Result<std::shared_ptr<Host>>> launch(boost::asio::any_io_executor ex,
                                                                        process::Launch launch, std::string profile,
                                                                        std::string signature,
                                                                        std::shared_ptr<store::Store> store,
                                                                        std::shared_ptr<TaskGroup> tasks);

    // Rebuilds a host the previous binary handed over (its process is taken up, nothing is
    // started) and starts its exit watch.
    static Result<std::shared_ptr<Host>> take_up(boost::asio::any_io_executor ex, std::string profile,
                                                 std::string signature, std::int64_t next_id, bool ready,
                                                 const process::HandedProcess& handed,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<TaskGroup> tasks);

    // Sends one request and waits for its reply: its result, or "codex app-server is not
    // running", "codex app-server went away", "codex app-server exited (…)", "codex {error}",
    // or, after the request limit, "codex app-server did not answer {method} within {n} s"
    // (tagged "timeout"; the request is forgotten then). The limit covers writing the request:
    // an app-server that does not take it in time is stopped, and every request waiting on it
    // fails with the same text.
    boost::asio::awaitable<Reply> request(std::string_view method, boost::json::value params);
    void set_request_limit(std::chrono::milliseconds limit) { limit_ = limit; }
    // Writes one notification line.
    boost::asio::awaitable<void> notify(std::string_view method, const boost::json::value& params);

    bool alive() const;

    const std::string& profile() const { return made_.profile; }
    // The SHA-256 digest (hex) of the profile's signature text when the host was started.
    const std::string& signature() const { return made_.signature; }
    const std::shared_ptr<process::GroupProcess>& process() const { return made_.process; }
    PendingTable& pending() { return *made_.pending; }
    ThreadTable& threads() { return *made_.threads; }
    std::int64_t next_id() const { return made_.next_id; }
    // Where the host's background tasks run.
    TaskGroup& tasks() const { return *made_.tasks; }

    // Held across the initialize exchange; guards `ready`.
    AsyncMutex& init_lock() { return init_lock_; }
    bool ready = false;

private:
    // Fails every waiting request with `error` and stops the app-server.
    boost::asio::awaitable<void> stop_deaf(const Error& error);

    Launched made_;
    std::chrono::milliseconds limit_ = kRequestLimit;
    AsyncMutex init_lock_;
};

// Starts the task, in the host's group, that waits for the host's process to end; unless it was
// handed to the next binary, it then fails every waiting request with "codex app-server exited
// ({exit description})" and tells every thread.
void watch_exit(std::shared_ptr<Host> host);

// The text of everything the app-server's command line and environment depend on: the compact
// JSON array [home, the profile's Codex environment, its Codex overrides].
std::string host_signature(const config::Profile& profile);
// What a host keeps and hands over of it: the SHA-256 digest in hex. The text holds the
// profile's keys.
std::string signature_digest(std::string_view signature);

// The command line, environment and working directory of the profile's app-server. `station_env`
// is the station's own environment.
process::Launch host_launch(const config::Profile& profile, const std::string& program,
                            const profiles::Env& station_env);

// Sets SSL_CERT_FILE to `bundle` when the environment names no certificates
// (SSL_CERT_FILE, SSL_CERT_DIR, CODEX_CA_CERTIFICATE) and the bundle exists.
void with_ca_bundle(profiles::Env& env, const std::filesystem::path& bundle);

// Every file named "SKILL.md" under the directory, followed to six levels below it, each
// directory once; sorted.
std::vector<std::filesystem::path> find_skills(const std::filesystem::path& dir);
// [{"path": …, "enabled": false}, …] for the skills under the directory: the user's own skills,
// switched off for the station's threads.
boost::json::array host_skills_off(const std::filesystem::path& dir);

}  // namespace orvane::runtime::codex
