#pragma once
// Remote tasks: the stations of one workspace run shell tasks and move files on each other. This
// service answers other stations' requests (a task prepared as a record under
// remote/incoming/<id>/, its inputs uploaded into its work/ folder, run once as an ordinary job of
// this station, read, stopped, its outputs downloaded), stops the jobs of callers that lost their
// right to run here, and holds the mesh's caller through which this station calls the others.
//
// Invariants:
// 1. A task's record, its work/ folder and its job row are never deleted here; a task's command
//    runs at most once (a second start returns the job that exists).
// 2. `permit_` is the only lock held across waits. Every answer but "describe" and every sweep
//    hold it from their first look at a record to their end, so that a record and its job are
//    never changed by two of them at once; it is released on every path.
// 3. `caller_` goes from empty to filled on the first attach and is only ever replaced; a call
//    copies it first, so a replacement never cuts a call short.
// 4. The allow-list is read from the raw configuration at every use: an edit takes effect at the
//    next request and the next sweep.
// 5. File work (records, listings, transfers, fsyncs) runs on the blocking pool, never on the loop;
//    job starts and stops run on the loop, where the jobs service lives.
// 6. A path is in `watched_` exactly while one delivery task follows its outgoing record: `watch`
//    adds it and spawns the task, the task removes it as it ends. A `watch` of a path already
//    followed counts in the path's entry instead, since its record may have been written again
//    (a fresh start): the task ends only when the record it knows (its last reading, or its own
//    last write) is delivered (or was unreadable) and no `watch` came since that reading began.
//    A task reads its record from disk only at its first pass and after a `watch`.
// 7. Delivery tasks run in `deliveries_` and hold the service only weakly between passes;
//    `shutdown` stops them. Outgoing records are never deleted.
// 8. Apart from the permit, nothing here takes a lock: `caller_` and `watched_` live on the loop,
//    where the mesh's peer task attaches, the agents' tools and the answers call, and the
//    delivery tasks run. The work handed to the blocking pool gets paths and values, never the
//    service.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "base/posix.hpp"
#include "base/task_group.hpp"
#include "data_dir.hpp"
#include "mcp.hpp"

namespace boost::asio {
class thread_pool;
}
namespace orvane::settings {
class Settings;
}
namespace orvane::store {
class Store;
}
namespace orvane::jobs {
class Jobs;
}

namespace orvane::remote {

// The version of the requests this station answers.
inline constexpr std::int64_t kProtocol = 1;
// File data moved by one request or answer.
inline constexpr std::size_t kChunkBytes = 262'144;
// The largest file moved between stations.
inline constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;
// The tag of an error that is the target station's own answer: the call reached it and it
// refused. Shown as the target's text alone.
inline constexpr std::string_view kRefused = "peer refused";
// The tag of an error saying, by a current roster, that the target is not another station of this
// workspace: final, since asking again cannot change it until the roster does.
inline constexpr std::string_view kOutside = "peer outside the workspace";

// The mesh's caller: (target station id, request) to the target's answer, or an error (tagged
// kRefused when the target refused).
using Caller =
    std::function<boost::asio::awaitable<Result<boost::json::value>>(std::string station, boost::json::value request)>;
// Hands a notice to a session's agent: (session key, text).
using TellFn = std::function<Status(std::string_view session, std::string_view text)>;

// Between two passes of a task started elsewhere, asking the target how it is.
inline constexpr std::chrono::milliseconds kDeliveryPass{5000};

// A task's identifier: the lower-case hexadecimal SHA-256 of the value's compact JSON text.
std::string hash(const boost::json::value& value);
// The whole file parsed as JSON; the read or parse error as it comes.
Result<boost::json::value> read(const std::filesystem::path& path);
// The member `key` of an object when it is a string; empty otherwise.
std::string text(const boost::json::value& value, std::string_view key);
// The member `key` of an object; null when absent or when the value is not an object.
boost::json::value member_or_null(const boost::json::value& value, std::string_view key);
// A system failure in one flat message ("what: system text"): only the message reaches a calling
// station or an agent.
Error os_error(int errnum, std::string_view what);
// Writes the value's compact text so that readers see the old file or the new one, never a part
// (owner-only, synced, renamed into place; the temporary never ends in ".json").
Status write(const std::filesystem::path& path, const boost::json::value& value);
// The longest transfer path taken, in bytes: no longer path names a file the system can open, and
// a path is kept in its task's record as it was written.
inline constexpr std::size_t kMaxPathBytes = 4096;
// A transfer path resolved inside `root`: relative, no "." first part and no ".." part, no
// symbolic link at or below the root on the way (the final name included). With
// `create_parents` the missing folders above the file are made, as `open_folder_below` makes them.
// The file's type is not checked.
Result<std::filesystem::path> file_path(const std::filesystem::path& root, std::string_view relative,
                                        bool create_parents);

// A transfer path's folder, reached from `root` one name at a time, each opened without following
// a symbolic link (the root's own name included). A folder swapped for a link after `file_path`
// looked is refused, not followed, and what is then done through `folder` stays where the walk
// found it, whatever happens to the path meanwhile.
struct Below {
    // The folder that holds the file.
    posix::UniqueFd folder;
    // The file's name in it.
    std::string name;
};
// With `create_folders` the missing folders are made on the way (mode 0777 before the umask).
// The path is checked as `file_path` checks it. Blocking.
Result<Below> open_folder_below(const std::filesystem::path& root, std::string_view relative, bool create_folders);
// The file of a transfer path, opened in the folder `open_folder_below` reaches with `flags`
// (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added; mode 0666 before the umask when it is made): never
// through a link, never waiting on a special file. Its type is not checked. Blocking.
Result<posix::UniqueFd> open_below(const std::filesystem::path& root, std::string_view relative, int flags);

class Remote : public std::enable_shared_from_this<Remote> {
public:
    // Makes remote/incoming and remote/outgoing under the settings' data directory; a failure is
    // returned and no service is made. Blocking. `pool` is the blocking pool, which outlives the
    // service.
    static Result<std::shared_ptr<Remote>> create(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<settings::Settings> settings,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<jobs::Jobs> jobs, TellFn tell,
                                                  boost::asio::thread_pool& pool);
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    // Whether `station` may run tasks here: `remoteTasks.allow` holds a string equal to it.
    bool allowed(std::string_view station) const;
    // This station's workspace id from mesh/cloud.json; "station was removed from workspace",
    // "station has no workspace", or the file's read or parse error.
    Result<std::string> workspace() const;

    // Gives the service the mesh's caller, replacing any earlier one.
    void attach(Caller caller);
    // Calls another station through the attached caller; "station mesh is not ready" before the
    // first attach.
    boost::asio::awaitable<Result<boost::json::value>> call(std::string station, boost::json::value request);

    // Answers another station's request. The mesh link checked that `station` is another station
    // of `workspace`, this station's; everything in `request` is the caller's and is checked here.
    boost::asio::awaitable<Result<boost::json::value>> answer(boost::json::value request, std::string workspace,
                                                               std::string station);
    // Stops the running jobs of tasks whose caller lost its right: no longer allowed, or (only
    // when the roster is current) of another workspace or not among `peers`.
    boost::asio::awaitable<void> sweep(std::string workspace, std::vector<std::string> peers, bool current);

    // The agents' tools station_list, station_task and station_file, in this order (remote/tools.cpp
    // and a file per tool). Their handlers hold the service weakly.
    static std::vector<mcp::Tool> tools(const std::shared_ptr<Remote>& remote);

    // The outgoing record of a task started from here: remote/outgoing/<id>.json.
    std::filesystem::path outgoing(std::string_view workspace, std::string_view session, std::string_view station,
                                   std::string_view key) const;
    // Follows the outgoing record at `path` with a delivery task, unless one follows it already.
    // Its first pass runs at once, or with `at_once` false at the record's phase of the period
    // (the records resumed together are not all asked in one instant).
    void watch(std::filesystem::path path, bool at_once = true);
    // How many records are followed now.
    std::size_t watching() const;
    // Stops every delivery task (before the hub goes, which they tell).
    boost::asio::awaitable<void> shutdown();
    // Shortens the wait between two delivery passes; for tests only.
    void set_delivery_pass(std::chrono::milliseconds pass) { delivery_pass_ = pass; }

    const data_dir::Remote& dir() const { return dir_; }
    store::Store& store() const { return *store_; }
    // The blocking pool, for the tools' file work.
    boost::asio::thread_pool& pool() const { return pool_; }

private:
    Remote(boost::asio::any_io_executor executor, std::shared_ptr<settings::Settings> settings,
           std::shared_ptr<store::Store> store, std::shared_ptr<jobs::Jobs> jobs, TellFn tell,
           boost::asio::thread_pool& pool, data_dir::Remote dir);

    friend boost::asio::awaitable<void> deliver(std::filesystem::path path, std::weak_ptr<Remote> weak, bool at_once);

    // What a delivery task knows of its record between passes: the record as the task last read
    // or wrote it, and how many times the path had been watched then. The file is read again only
    // after a `watch` (a start may have written a fresh record); nothing else writes it, and a
    // thousand followed records are not read from disk every period.
    struct Known {
        std::optional<boost::json::value> record;
        std::uint64_t watches = 0;
    };
    // One delivery pass over the record at `path`; true when its task may end.
    boost::asio::awaitable<bool> delivery_pass(const std::filesystem::path& path, Known& known);
    // Takes `record` as the delivery's record and writes it (a failed write is logged).
    boost::asio::awaitable<void> keep_record(const std::filesystem::path& path, boost::json::value record, Known& known);
    // How many times `path` was watched while followed: read before the record is read again.
    std::uint64_t watches(const std::filesystem::path& path) const;
    // Whether the task of `path` ends now, once the record it knows is delivered or unreadable:
    // only when no `watch` came since `seen` was read with that record (a start may have written a
    // fresh record meanwhile); the path then leaves the set.
    bool delivery_done(const std::filesystem::path& path, std::uint64_t seen);
    // Watches every outgoing record (extension exactly "json"); a listing failure is ignored.
    boost::asio::awaitable<void> resume();

    // The allow-list as the raw configuration has it now: its string members.
    std::vector<std::string> allow_list() const;
    // One method of `answer`, under the permit.
    boost::asio::awaitable<Result<boost::json::value>> answer_held(std::string method, boost::json::value request,
                                                                    std::string workspace, std::string station);

    // Constant after construction.
    const std::shared_ptr<settings::Settings> settings_;
    const std::shared_ptr<store::Store> store_;
    const std::shared_ptr<jobs::Jobs> jobs_;
    const TellFn tell_;
    boost::asio::thread_pool& pool_;
    const data_dir::Remote dir_;
    const std::filesystem::path cloud_json_;

    // Answers and sweeps, one at a time.
    AsyncMutex permit_;

    // Loop only.
    std::shared_ptr<const Caller> caller_;
    // The followed records, each with the number of times it was watched while followed.
    std::map<std::filesystem::path, std::uint64_t> watched_;
    // The delivery tasks and the resumptions of attach.
    TaskGroup deliveries_;
    std::atomic<std::chrono::milliseconds> delivery_pass_{kDeliveryPass};
};

// Follows one outgoing record until its task's end has been handed to the calling session,
// asking the target every pass: the first at once or at the record's phase of the period, the
// later ones at that phase. Ends by itself once the service is gone.
boost::asio::awaitable<void> deliver(std::filesystem::path path, std::weak_ptr<Remote> weak, bool at_once);

}  // namespace orvane::remote
