#pragma once
// The workspace membership record mesh/cloud.json: reading, writing, the station side's shared
// copy and the cloud's events that change it.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "trace_export.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::server {
class App;
}

namespace orvane::station {

struct Revocation {
    std::string kind;  // "sub" or "sid"; other kinds match nothing
    std::string id;
    std::uint64_t at = 0;
};

struct CloudState {
    std::string origin;
    std::string station;
    std::string workspace;
    std::string workspace_name;
    std::string name;
    std::string relay_url;
    std::vector<std::string> relay_urls;
    boost::json::value grant_keys;  // as the cloud sent it; null allowed
    boost::json::array peers;
    std::vector<Revocation> revocations;
    std::optional<std::uint64_t> removed_at;
    std::optional<std::uint16_t> removed_code;
};

// Strict: unknown keys are passed over, a repeated or missing required key fails.
Result<CloudState> parse_cloud_state(std::string_view text);
// Two-space layout, no final newline.
std::string cloud_state_text(const CloudState& state);

Result<CloudState> read_cloud_json(const std::filesystem::path& data_dir);
Status write_cloud_json(const std::filesystem::path& data_dir, const CloudState& state);

// What a "state" event of the cloud carries; a member it lacks (or gives in another type) leaves
// the record's as it is, except the roster: without a `peers` array it empties and is not current.
struct StateChange {
    std::optional<std::string> workspace;
    std::optional<std::string> workspace_name;
    std::optional<std::string> name;
    std::optional<std::string> origin;
    std::optional<std::string> relay_url;
    std::optional<boost::json::array> peers;
    std::optional<std::vector<std::string>> relay_urls;
    std::optional<boost::json::value> grant_keys;
    // Only when every entry reads as a revocation.
    std::optional<std::vector<Revocation>> revocations;
};

// A text message of the cloud, read: a revocation ("revoke") or a state change ("state").
using CloudEvent = std::variant<Revocation, StateChange>;

// The event in a text message of the cloud; nothing for any other text. Reading a large workspace's
// state event takes milliseconds: off the loop, on any thread.
std::optional<CloudEvent> read_cloud_event(std::string_view text);

// Whether a credential (sub, sid, issued at) is withdrawn by any revocation.
bool is_revoked(std::string_view sub, std::string_view sid, std::uint64_t iat, const std::vector<Revocation>& revocations);

// The application once it is up: filled once on the loop by `run`, never emptied.
using AppSlot = std::shared_ptr<std::shared_ptr<server::App>>;

// How the application answers another station's request (the remote-task service): the caller's
// station id, the workspace named in its envelope and the request, to a result or an error.
using PeerAnswer = std::function<boost::asio::awaitable<Result<boost::json::value>>(
    std::string caller, std::string workspace, boost::json::value request)>;
// Filled once on the loop when the application's remote-task service is up; until then other
// stations are told that this one is starting.
using PeerAnswerSlot = std::shared_ptr<PeerAnswer>;

// What `run` hands the mesh beside the record: the application's slot, its started signal, the
// trace export and the application's answer to other stations.
struct StationLinks {
    AppSlot app_slot;
    std::optional<watch::Receiver<bool>> app_started;
    std::shared_ptr<TraceExport> traces;
    PeerAnswerSlot peer_answer;
};

// The station side's copy of the record, shared by its tasks.
//
// Invariants:
// 1. The data directory and the links are constant after construction.
// 2. The copy lives on the event loop: the presence socket, the mesh's admin connections and
//    request streams, peer RPC, the relay watch and the cloud's signed requests all read and
//    change it there (a request's transfer waits on the cloud's threads with values read here),
//    so the record takes no lock. `with_state` hands `f` the record; `f` must not wait.
// 3. The presence socket clears and sets the roster-current flag; peer RPC reads it.
// 4. `unwritten_` is set while the record holds an event's change that the file lacks: a reload
//    writes the record first and, while that write fails, keeps it. `changes_` counts the changes
//    of events, so that a write finished off the loop clears the mark only when no later change
//    came meanwhile.
// 5. Events change the record on the loop in the order they are applied: `follow_event` reads the
//    text and writes the file on the pool while its caller waits, so one caller (the presence
//    socket's reader, which takes the next message only afterwards) keeps the events and the
//    file's writes in order. Removal, its end and reload run in the presence task too, never
//    beside such a wait.
// 6. The record is shared with the write in flight, never copied for it: a large workspace's
//    record (a thousand peers, ten thousand revocations) takes a millisecond to copy. Every
//    change goes through `edit`, which copies only while a write still holds the record; the
//    write lets go of it before its result is handed back.
class SharedCloud {
public:
    SharedCloud(std::filesystem::path data_dir, CloudState state)
        : data_dir_(std::move(data_dir)), state_(std::make_shared<CloudState>(std::move(state))) {}
    SharedCloud(std::filesystem::path data_dir, StationLinks links, CloudState state)
        : data_dir_(std::move(data_dir)),
          links_(std::move(links)),
          state_(std::make_shared<CloudState>(std::move(state))) {}

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const StationLinks& links() const { return links_; }

    // Re-reads the file; a failure keeps the record in memory.
    void reload();
    // Applies one text message of the cloud ("state" or "revoke"); anything else is ignored.
    // Reads and writes on the calling thread.
    void apply_event(std::string_view text);
    // The same with the reading and the synced write of cloud.json on `pool` (on the loop without
    // one, as in tests), only the change itself on the loop; ends once the file is written.
    boost::asio::awaitable<void> follow_event(std::string text, boost::asio::thread_pool* pool);
    // Removal from the workspace (the code: 404 or 4004) and its end; both act only on a change
    // and write the file (removal.cpp).
    void mark_removed(std::uint16_t code);
    void take_back();
    // Clears the roster-current flag: the roster is not current without an open presence socket.
    void roster_lost() { roster_current_ = false; }
    bool is_removed() const;
    CloudState snapshot() const;
    bool roster_current() const { return roster_current_; }
    void set_roster_current_for_test(bool v) { roster_current_ = v; }

    // Runs `f` on the record; `f` must not wait.
    template <class F>
    auto with_state(F&& f) const {
        return f(std::as_const(*state_));
    }

private:
    // Changes the record by an event; the roster flag follows a state event's `peers`. The lists
    // the event replaces are left in `event`, for its owner to free where it likes.
    void apply(CloudEvent& event);
    // After an event's write: marks the record unwritten while the file lacks change `change`.
    void written(const Status& status, std::uint64_t change);
    // The record to change: a copy of its own while a write still holds the shared one.
    CloudState& edit();

    // Constant after construction.
    std::filesystem::path data_dir_;
    StationLinks links_;
    // Loop only (invariant 2); shared with a write in flight (invariant 6).
    std::shared_ptr<CloudState> state_;
    bool roster_current_ = false;
    bool unwritten_ = false;
    std::uint64_t changes_ = 0;
};

// What the loopback port shows: read afresh per request, no member required.
struct MembershipView {
    std::string origin;
    std::string workspace;
    std::string workspace_name;
    std::string station;
    std::optional<std::uint64_t> removed_at;
};

// Nothing when mesh/cloud.json cannot be read or is not JSON.
std::optional<MembershipView> membership_view(const std::filesystem::path& data_dir);

}  // namespace orvane::station
