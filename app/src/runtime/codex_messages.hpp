#pragma once
// The messages of a Codex app-server: the lines the station writes, the routing of every line
// the app-server writes (replies to their requests, notifications to their thread, requests
// refused), the thread handler that turns a thread's notifications into runtime events, the
// live progress of a turn, and the reading of one model-list page.
//
// Everything here runs on the station's one event-loop thread: the reader's lines are routed
// there (runtime/process.hpp), and the session operations, the requests and the host's exit
// watch that share these tables are coroutines on the same loop. No other thread touches them,
// so they take no locks.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace orvane {
class TaskGroup;
}
namespace orvane::runtime::process {
class GroupProcess;
}

namespace orvane::runtime::codex {

// ---- lines written to the app-server: compact JSON objects, keys in this order

// {"id","method","params"}
std::string request_line(std::int64_t id, std::string_view method, const boost::json::value& params);
// {"method","params"}
std::string notification_line(std::string_view method, const boost::json::value& params);
// {"id" (copied), "error": {"code": -32601, "message": ...}}: the answer to any request the
// app-server sends the station.
std::string refusal_line(const boost::json::value& id);

// A turn's input: one text item, [{"type":"text","text":...}].
boost::json::array text_input(std::string_view text);

// ---- the tables a host's reader routes into

// A request's answer: the reply's result, or an error.
using Reply = Result<boost::json::value>;
using ReplySlot = oneshot::Sender<Reply>;

// Requests written and not yet answered, by id.
struct PendingTable {
    std::unordered_map<std::int64_t, ReplySlot> slots;

    std::size_t size() const { return slots.size(); }
};

// What a thread's handler is told: a notification for the thread, or the app-server's end.
// A notification's params live only while the handler runs (they sit in the reader's arena).
struct Notification {
    std::string method;
    boost::json::value params;
};
struct HostExited {
    std::string message;
};
using HostEvent = std::variant<Notification, HostExited>;

class ThreadHandler;

// The threads attached to a host, by thread id.
struct ThreadTable {
    std::unordered_map<std::string, std::shared_ptr<ThreadHandler>> handlers;

    void put(const std::string& thread_id, std::shared_ptr<ThreadHandler> handler);
    std::shared_ptr<ThreadHandler> find(const std::string& thread_id) const;
    // Removes the thread's handler when it is `handler`; false when another one (or none) is there.
    bool remove(const std::string& thread_id, const ThreadHandler* handler);
    std::size_t size() const { return handlers.size(); }
};

// The host's process as its reader knows it, and the group its refusals are written in. Weak:
// the process owns the reader, and the reader must not keep the process alive. Filled as soon as
// spawn or take-up made the process; until then a request of the app-server is not answered.
struct ProcessSlot {
    std::weak_ptr<process::GroupProcess> process;
    std::shared_ptr<TaskGroup> tasks;
};

// Routes one line of the app-server's output: a reply (an integer "id", no "method") answers
// its pending request; a request ("method" and "id") is refused; a notification ("method", no
// "id") goes to the handler of "params"."threadId". Anything else is dropped.
void route_line(std::string_view line, PendingTable& pending, ThreadTable& threads, ProcessSlot& slot);

// ---- one thread

// Shared by a Codex session and its thread's handler, both on the loop.
//
// Invariants:
// 1. Idle (`busy` false) until prompt sets `busy` before its "turn/start" is written (a failed
//    request clears it again), or a "turn/started" notification finds the thread idle and starts
//    a turn by itself (then TurnStarted is sent).
// 2. `turn_id` is the running turn's, from the "turn/start" reply or "turn/started"; steer and
//    interrupt are sent only for a busy thread with a turn id.
// 3. finish_turn is the one way a turn ends: it clears `busy` and `turn_id` and sends TurnEnded,
//    on "turn/completed" or when the app-server ends under a busy turn (failed, "exited").
// 4. `closed` is set once, for good, by dispose, hand_off, the session's drop or the app-server's
//    end (which then sends Exited, after ending a busy turn). From then on the thread's handler
//    is out of its host's thread table, and the thread takes no prompt, steer or interrupt.
struct ThreadState {
    std::optional<std::string> turn_id;
    bool busy = false;
    // Set once for good: disposed of, handed over, or its app-server ended.
    bool closed = false;
};

// A child's output is not trusted to be sane: the live progress of a thread follows at most this
// many items in progress (started, neither completed nor ended with their turn); past it, new ones
// are not shown live (the transcript keeps everything).
inline constexpr std::size_t kLiveOpenItems = 256;

// The live progress of one thread's turns.
class LiveFromCodex {
public:
    enum class Phase : std::uint8_t { none, requesting, responding, working };

    // The live events one notification makes, in order.
    std::vector<LiveEvent> feed(std::string_view method, const boost::json::value& params);
    // The same, appended to `out`.
    void feed_into(std::string_view method, const boost::json::value& params, std::vector<LiveEvent>& out);

    Phase phase() const { return phase_; }
    bool started(const std::string& item) const { return started_.contains(item); }

private:
    void set_phase(Phase p, std::vector<LiveEvent>& out);

    std::unordered_set<std::string> started_;
    Phase phase_ = Phase::none;
};

// Turns the thread's notifications into the session's runtime events and keeps its state.
class ThreadHandler {
public:
    ThreadHandler(std::shared_ptr<ThreadState> state, EventSender events, std::string thread_id);

    void operator()(const HostEvent& event);

    const std::string& thread_id() const { return thread_id_; }

private:
    void notify(const Notification& n);
    void exited(const HostExited& e);

    std::string thread_id_;
    EventSender events_;
    std::shared_ptr<ThreadState> state_;
    LiveFromCodex live_;
    std::vector<LiveEvent> scratch_;
};

std::shared_ptr<ThreadHandler> thread_handler(std::shared_ptr<ThreadState> state, EventSender events,
                                              std::string thread_id);

// Marks the thread idle and announces the end of its turn.
void finish_turn(ThreadState& state, const EventSender& events, TurnOutcome outcome);

// The failure class of a "codexErrorInfo" value (absent: null pointer).
FailureClass classify_codex_error(const boost::json::value* info);

// ---- the model list

struct ModelCatalog {
    // Listed, not hidden; sorted and without repeats once the whole list is read.
    std::vector<std::string> names;
    // Effort levels by model, as listed, without repeats.
    std::map<std::string, std::vector<std::string>, std::less<>> efforts;

    // Adds one "model/list" result; "model/list omitted data" when it has no "data" array.
    Status extend(const boost::json::value& page);
};

}  // namespace orvane::runtime::codex
