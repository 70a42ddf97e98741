#pragma once
// The Codex runtime: one long-lived `codex app-server` per profile (the host), and each agent
// session a Codex thread on its profile's host. The driver finds, starts, restarts and
// initializes hosts, opens and takes up threads, reads a profile's model list and rate limits,
// hands its hosts to the next station binary and ends them at shutdown; the session starts,
// steers and interrupts turns and closes or hands over its thread.
//
// The driver, its hosts and its sessions run on the station's one event-loop thread, and no
// other thread touches them: they take no locks. The host table's AsyncMutex orders coroutines
// of the loop across the waits of starting, stopping or taking up a host; it guards no thread.
// The driver's task group holds every background task of its hosts and sessions.
//
// Invariants of the driver's host table:
// 1. At most one host per profile, changed only under the table lock.
// 2. A host whose process ended is replaced by a fresh one on the profile's next use; a running
//    host whose profile changed is stopped and replaced only while no thread is attached to it
//    (otherwise it goes on, and is replaced on the first use after its threads left).
// 3. Hosts are handed over only once none owes a reply (the hand-over fails when one still does
//    after 10 s); shutdown empties the table and stops every host it held, lets the task group
//    empty under kTasksLimit, then stops it, waiting for what is left under the group's stop
//    limit. A stopped group takes no task: no host starts or is taken up after shutdown.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "runtime/codex_host.hpp"
#include "runtime/codex_messages.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace orvane {
class TaskGroup;
}

namespace orvane::runtime::codex {

// How long shutdown lets the driver's background tasks end by themselves once its hosts ended,
// before it tells those still running to stop.
inline constexpr std::chrono::milliseconds kTasksLimit{2000};
// The pages of one model list read at most: a child that hands out new cursors without end does
// not page forever.
inline constexpr std::size_t kModelListPages = 100;

// One app-server handed to the next binary.
struct HandedHost {
    std::string profile;
    // The digest of the host's signature (never the text, which holds the profile's keys).
    std::string signature;
    std::int64_t next_id = 1;
    bool ready = false;
    process::HandedProcess process;

    boost::json::value to_json() const;
    // An object with these keys in any order (unknown keys skipped) or an array of the values
    // in order; other JSON is refused naming "struct HandedHost".
    static Result<HandedHost> from_json(const boost::json::value& v);
};

// One Codex session handed to the next binary.
struct HandedThread {
    std::string thread_id;
    std::string profile;
    bool busy = false;
    std::optional<std::string> turn_id;

    boost::json::value to_json() const;
    static Result<HandedThread> from_json(const boost::json::value& v);
};

// The params of "thread/start" and, with the thread to resume, "thread/resume".
boost::json::object thread_params(const OpenRequest& request, const boost::json::array& skills_off);

// The user's shared skills directory: $HOME/.agents/skills.
std::filesystem::path default_skills_dir();

class CodexDriver final : public AgentDriver, public std::enable_shared_from_this<CodexDriver> {
public:
    CodexDriver(boost::asio::any_io_executor ex, std::shared_ptr<store::Store> store, std::string program = "codex",
                std::filesystem::path skills = default_skills_dir());

    RuntimeKind kind() const override { return RuntimeKind::codex; }
    boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> open(OpenRequest request,
                                                                       EventSender events) override;
    boost::asio::awaitable<void> shutdown() override;
    // A JSON array of HandedHost.
    boost::asio::awaitable<Result<boost::json::value>> hand_off() override;
    boost::asio::awaitable<Status> adopt(boost::json::value handed) override;
    boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> adopt_session(boost::json::value handed,
                                                                                EventSender events) override;

    // The profile's live, initialized host: started on first need, restarted when the profile
    // changed and no thread is attached.
    boost::asio::awaitable<Result<std::shared_ptr<Host>>> host(const config::Profile& profile);
    // The models the profile's app-server lists, page by page, at most kModelListPages of them.
    boost::asio::awaitable<Result<ModelCatalog>> models(const config::Profile& profile);
    // The app-server's answer to "account/rateLimits/read", unchanged.
    boost::asio::awaitable<Result<boost::json::value>> rate_limits(const config::Profile& profile);

    // How long requests to the hosts this driver starts or takes up wait for their replies.
    void set_request_limit_for_test(std::chrono::milliseconds limit) { request_limit_ = limit; }

    // The host of a profile now in the table, if any (no start, no check).
    boost::asio::awaitable<std::shared_ptr<Host>> current_host(const std::string& profile);

    // How many background tasks of its hosts and sessions still run.
    std::size_t running_tasks() const;

private:
    boost::asio::awaitable<Result<std::shared_ptr<Host>>> initialize(std::shared_ptr<Host> host);

    boost::asio::any_io_executor ex_;
    std::shared_ptr<store::Store> store_;
    std::string program_;
    std::filesystem::path skills_;
    std::chrono::milliseconds request_limit_ = kRequestLimit;
    std::shared_ptr<TaskGroup> tasks_;
    AsyncMutex table_lock_;
    std::map<std::string, std::shared_ptr<Host>, std::less<>> hosts_;
};

class CodexSession final : public AgentSession {
public:
    CodexSession(std::string thread_id, std::shared_ptr<Host> host, std::shared_ptr<ThreadState> state,
                 std::shared_ptr<ThreadHandler> handler);
    // A session dropped while still open is disposed of: its handler leaves the host and the
    // thread is unsubscribed, so that neither lingers in the app-server.
    ~CodexSession() override;

    std::string id() const override { return thread_id_; }
    bool busy() const override;
    boost::asio::awaitable<Status> prompt(std::string text) override;
    boost::asio::awaitable<bool> steer(std::string text) override;
    boost::asio::awaitable<void> abort() override;
    boost::asio::awaitable<void> dispose() override;
    boost::asio::awaitable<Result<boost::json::value>> hand_off() override;

    const std::shared_ptr<Host>& host() const { return host_; }

private:
    std::string thread_id_;
    std::shared_ptr<Host> host_;
    std::shared_ptr<ThreadState> state_;
    std::shared_ptr<ThreadHandler> handler_;
};

}  // namespace orvane::runtime::codex
