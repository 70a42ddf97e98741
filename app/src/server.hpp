#pragma once
// The running application: its composition, the operations the station side calls on it, and
// its stop.
//
// The modules of this directory, by family:
// - The frame: server (this one: the composition, start and stop), base/ (what every module
//   shares: results and errors, JSON, files, processes, HTTP, SQLite, the task group), data_dir,
//   former and leftovers (the data directory, its former name, what cut-off writes left in it).
// - The doors: app_door (the agents' MCP endpoint and the jobs' notices, over mcp), answers (every
//   door's HTTP answer), handoff (listening doors kept across exec) and handoff_file (what a
//   station hands to the next binary), ports, admin/ and access (the admin API and who calls it),
//   preview and local_websocket (members' previews of local web servers), chat/ and connections
//   (the chat surfaces and the table of running connects), local_links (links to this machine's
//   files in posts), own_files (the files never handed out), thumbs and image_size (posted images).
// - The agents and their surroundings: hub/ and session/ (one actor per conversation), runtime/,
//   live (live progress of turns), jobs/ (background jobs), remote/ (tasks run on the workspace's
//   other stations), feedback (agents' bug reports),
//   instructions and migrations (what agents are told), agent_home (the agents' shared home).
// - Profiles and logins: profiles (what an access kind means), pool (which profile runs a
//   session), profile_check and quota (whether a profile can run, how much of it is used), login
//   (signing a profile in), no_keychain, claude_oauth and machine_logins (the tools' own logins),
//   origins (the vendors' services).
// - Transcripts and accounting: transcript, json_lines, machine_sessions, usage, footprint.
// - The workspace and the station: membership and mesh_file (the workspace's members), settings,
//   config and config/ (config.json), updates/ (release channels, the station's self-update, the
//   agent tools' updates), host (the host's facts), store and store/ (the database).
//
// The process's threads:
// 1. The event loop (one thread, the one that runs `station run`'s io_context): every coroutine,
//    the drivers, sessions, runtime processes, the hub, the doors and the chat surfaces.
// 2. The blocking pool (StartArgs::pool, two threads): blocking steps handed over through
//    base/blocking.hpp (file scans, fsyncs, SQLite, curl); their results come back on the loop.
//    Posted images are decoded on threads of their own (StartArgs::images), so that a large
//    image never holds the store's callers.
// 3. The store's checkpointer (store/checkpoint.hpp): copies the write-ahead log into the
//    database on a connection of its own.
// The store is the one component used from several of them; it guards itself with its lock.
// What lives on the loop takes no locks: work it hands to the pool gets values read on the loop,
// never the component itself (the names book's file writes keep a lock of their own, since the
// pool's two threads may take two saves at once).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "admin/admin.hpp"
#include "base/error.hpp"
#include "base/lazy_pool.hpp"
#include "base/task_group.hpp"
#include "connections.hpp"
#include "handoff_file.hpp"
#include "mesh_file.hpp"
#include "settings.hpp"
#include "runtime/runtime.hpp"
#include "store.hpp"
#include "updates/updates.hpp"
#include "usage.hpp"

namespace orvane {
class Commands;
}
namespace orvane::chat::names {
class NameBook;
}
namespace orvane::handoff {
class Door;
}

namespace orvane::chat::internal {
class InternalChat;
}

namespace orvane::hub {
class Hub;
}
namespace orvane::jobs {
class Jobs;
}
namespace orvane::login {
class LoginManager;
}
namespace orvane::remote {
class Remote;
}
namespace orvane::machine_logins {
class MachineLogins;
}
namespace orvane::profile_check {
struct ProfileCheck;
}
namespace orvane::quota {
struct ProfileQuota;
}
namespace orvane::access {
struct MemberNames;
}
namespace orvane::thumbs {
class Scanner;
}

namespace orvane::server {

// The profile check and the quota probe as the admin API calls them.
using CheckProfile = admin::CheckProfile;
using ReadQuota = admin::ReadQuota;

class App;

struct StartArgs {
    std::filesystem::path data;
    std::filesystem::path admin;   // <release>/dist/admin
    std::filesystem::path config;  // config.json
    // Where blocking steps run. Its owner keeps it until the event loop has stopped and joins it
    // before the loop is destroyed.
    boost::asio::thread_pool* pool = nullptr;
    // Where images are decoded (`thumbs::kAtOnce` threads, kept as `pool` is, started by the first
    // image); the blocking pool when none is given.
    PoolRef images;
    // The process groups the previous binary handed over (left alone by the reaping); the start
    // adds those the hand-over names.
    std::set<std::int32_t> handed_pgids;
    // What the previous binary handed over: the MCP listener, the drivers' processes and the
    // sessions, taken up at start.
    std::optional<handoff_file::HandedApp> handed;
    // The fixed-report poll's first wait and period (tests shorten them).
    std::chrono::milliseconds fixed_first{std::chrono::seconds(300)};
    std::chrono::milliseconds fixed_every{std::chrono::seconds(3600)};
    // Called once the doors and the admin API serve, before the connects are started: from then
    // on the station is up, while its connects come back and its cut-off turns are resumed.
    std::function<void(const std::shared_ptr<App>&)> serving;
};

class App : public std::enable_shared_from_this<App> {
public:
    // Composes the application in its fixed order; fails on the first fatal step.
    static boost::asio::awaitable<Result<std::shared_ptr<App>>> start(StartArgs args);

    // Takes the application down in order (the station side's stop).
    boost::asio::awaitable<void> shutdown();
    // The application's part of a hand-over: pauses its door, hands the hub off, then (past the
    // point of no return) stops connects and job notices. An error leaves everything as it was.
    // `door_limit` and `settle_limit` bound the waits for requests and for the sessions.
    boost::asio::awaitable<Result<handoff_file::HandedApp>> hand_off(
        std::chrono::milliseconds door_limit = std::chrono::seconds(30),
        std::chrono::milliseconds settle_limit = std::chrono::seconds(30));

    // An admin request from the mesh: 503 while the application is not up, 404 for a path outside
    // "/admin/api/", else the admin API's answer.
    boost::asio::awaitable<answers::Answer> admin_request(handoff::Request request, access::Viewer viewer);

    bool any_running() const;
    bool up() const { return up_.load(std::memory_order_acquire); }
    void set_up(bool v) { up_.store(v, std::memory_order_release); }
    void hold();
    // Saves the update channel (and would start an update check).
    Status set_update_channel(updates::Channel channel);
    void release();

    // Joining and leaving the workspace, as the workspace watch sees it.
    boost::asio::awaitable<void> bind();
    boost::asio::awaitable<void> unbind(const membership::MeshStatus& status);

    const std::shared_ptr<settings::Settings>& settings() const { return settings_; }
    const std::shared_ptr<store::Store>& store() const { return store_; }
    const std::shared_ptr<chat::names::NameBook>& names() const { return names_; }
    const std::vector<std::shared_ptr<runtime::AgentDriver>>& drivers() const { return drivers_; }
    const std::shared_ptr<mesh_file::MeshFile>& mesh() const { return mesh_; }
    const std::shared_ptr<usage::Usage>& usage() const { return usage_; }
    const std::shared_ptr<std::atomic<bool>>& bound() const { return bound_; }
    const std::shared_ptr<connections::Connections>& connections() const { return connections_; }
    // Members' display names (filled by the admin side) and the station's own chat, which names
    // people from them.
    const std::shared_ptr<access::MemberNames>& member_names() const { return member_names_; }
    const std::shared_ptr<chat::internal::InternalChat>& internal_chat() const { return internal_chat_; }
    // The application's HTTP door and the address agents reach its MCP endpoint at.
    const std::shared_ptr<handoff::Door>& mcp() const { return mcp_; }
    const std::string& mcp_url() const { return mcp_url_; }
    const std::shared_ptr<orvane::hub::Hub>& hub() const { return hub_; }
    const std::shared_ptr<jobs::Jobs>& jobs() const { return jobs_; }
    // Remote tasks: what other stations run here, and the mesh's caller for this station's calls.
    const std::shared_ptr<remote::Remote>& remote() const { return remote_; }
    // The profiles' login commands; the stop and the hand-over end them with `stop_all`.
    const std::shared_ptr<login::LoginManager>& logins() const { return logins_; }
    // The machine's own Claude Code and Codex logins.
    const std::shared_ptr<machine_logins::MachineLogins>& machine_logins() const { return machine_logins_; }
    const CheckProfile& check() const { return check_; }
    const std::shared_ptr<admin::AdminApi>& admin() const { return admin_; }
    const ReadQuota& quota() const { return quota_; }

private:
    App() = default;
    std::shared_ptr<settings::Settings> settings_;
    std::shared_ptr<store::Store> store_;
    // The Slack names book, for the Slack connects' factory.
    std::shared_ptr<chat::names::NameBook> names_;
    std::shared_ptr<connections::Connections> connections_;
    std::shared_ptr<access::MemberNames> member_names_;
    std::shared_ptr<chat::internal::InternalChat> internal_chat_;
    // Claude first, then Codex.
    std::vector<std::shared_ptr<runtime::AgentDriver>> drivers_;
    std::shared_ptr<mesh_file::MeshFile> mesh_;
    std::shared_ptr<orvane::hub::Hub> hub_;
    // The image work of posted messages and members' thumbnails.
    std::shared_ptr<thumbs::Scanner> images_;
    std::shared_ptr<jobs::Jobs> jobs_;
    std::shared_ptr<remote::Remote> remote_;
    std::shared_ptr<login::LoginManager> logins_;
    std::shared_ptr<machine_logins::MachineLogins> machine_logins_;
    CheckProfile check_;
    ReadQuota quota_;
    std::shared_ptr<updates::Updates> updates_;
    // The outside commands the checks and the updates run for an answer.
    std::shared_ptr<Commands> commands_;
    std::shared_ptr<usage::Usage> usage_;
    std::shared_ptr<admin::AdminApi> admin_;
    std::shared_ptr<std::atomic<bool>> bound_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<handoff::Door> mcp_;
    std::string mcp_url_;
    std::atomic<bool> up_{false};
    // Set when the application started out of a workspace: the first join follows the jobs again.
    std::atomic<bool> relaunch_jobs_{false};
    // Loop only: the application's own loops (the settings and workspace watches, auto-archiving,
    // the membership poll). Stopped first at shutdown, waited for last.
    std::optional<TaskGroup> tasks_;
};

// Takes up the drivers' processes and the sessions the previous binary handed over; what cannot be
// taken up is logged and resumes the usual way.
boost::asio::awaitable<void> adopt_handed(hub::Hub& hub, store::Store& store, hub::HandedHub handed);

// Links the agents' homes, their transcripts and the built-in skills (`feedback`: whether the
// feedback skill is wanted); failures are logged.
void link_homes(const config::Config& config, bool feedback);

// Follows configuration changes: links homes again and, in a workspace, applies the connects.
boost::asio::awaitable<void> settings_watch(watch::Receiver<config::Config> changes,
                                            std::shared_ptr<std::atomic<bool>> bound,
                                            std::shared_ptr<connections::Connections> connections, bool feedback,
                                            boost::asio::thread_pool& pool);

// The page of a session in the workspace's web app: "{origin}/o/{workspace}/{station}/{key}"
// with the key percent-encoded; none while the membership lacks any of them.
std::optional<std::string> chat_link(const membership::MeshStatus& status, std::string_view key);

// The host of the membership's origin, where the workspace's web app lives; empty without one.
std::string web_host(const membership::MeshStatus& status);

// The reason a station is out of its workspace.
std::string out_why(const membership::MeshStatus& status);
// Logs why nothing runs while the station is out of a workspace.
void unbound_warning(const membership::MeshStatus& status, std::size_t enabled_connects);

// Follows membership changes (from the receiver taken at start) and binds or unbinds the application.
// Archives idle sessions and chats at once and then every hour, in or out of a workspace.
boost::asio::awaitable<void> auto_archive_loop(std::shared_ptr<hub::Hub> hub);
boost::asio::awaitable<void> workspace_watch(std::weak_ptr<App> app, watch::Receiver<std::uint64_t> changes);

}  // namespace orvane::server
