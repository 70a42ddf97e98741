#pragma once
// The session actor: one per agent conversation. It owns the conversation's open runtime session
// and the turn in flight, and takes every change as a command that its one task executes in
// queue order: starting turns from chat input, notices and nudges, recording how each turn ends,
// the agent's declared ending, its waits and the chat threads' working status.
//
// Its sources in session/, by job (the headings below name the file of each part):
//   actor.cpp         the texts, construction, the command queue and task, the state queries
//   declarations.cpp  what the turn in flight declares and needs, its waits, the working status
//   turn_start.cpp    notices, delivery and starting a turn
//   turn_end.cpp      the runtime session's live events and the end of a turn
//   stop.cpp          stop, warm, evict, suspend, release, close
//   recovery.cpp      going on after a restart or a move to another profile
//   handover.cpp      what a session hands to the next binary
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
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
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/task_group.hpp"
#include "chat/chat.hpp"
#include "runtime/runtime.hpp"
#include "shapes.hpp"
#include "store/records.hpp"

namespace orvane::config {
struct Profile;
}
namespace orvane::store {
class Store;
}
namespace orvane::live {
class LiveHub;
}
namespace orvane::json {
class Reader;
}

namespace orvane::session {

// ---- The actor's state (`word`: session/actor.cpp)

// How the agent said its turn will end.
struct Declared {
    enum class Kind : std::uint8_t { all_done, need_help, waiting };
    Kind kind = Kind::all_done;
    // For waiting: seconds until the agent's own work should bring it back.
    std::uint64_t seconds = 0;

    static Declared all_done() { return {}; }
    static Declared need_help() { return {Kind::need_help, 0}; }
    static Declared waiting(std::uint64_t seconds) { return {Kind::waiting, seconds}; }
    bool operator==(const Declared&) const = default;
};
// "all_done", "need_help", "waiting".
std::string_view word(Declared::Kind kind);

// A chat thread whose status line shows the session at work; `ts` is the latest of its messages
// given to the agent.
struct Working {
    std::string connect;
    chat::ThreadRef thread;
    std::optional<std::string> ts;
    bool operator==(const Working&) const = default;
};

struct RunningTool {
    std::string step;
    std::string tool;
    bool operator==(const RunningTool&) const = default;
};

struct TurnInFlight {
    store::TurnFor by;
    std::optional<Declared> declared;
    // The turn row's id.
    std::string id;
    // Begun as the one retry after an authentication failure.
    bool auth_retried = false;
};

// Everything of an actor that changes. Read and written on the event loop only, so it takes no
// lock; no reference into it is kept across a co_await, since another command's step may change
// it meanwhile.
//
// The turn's states and their steps (state → state: function):
//   no turn → in flight: `begin_turn` (from `start_turn_for`: kick, notices, nudge, resume; and
//                        from `do_turn_started`: a turn the runtime began on its own)
//   in flight → no turn: `do_turn_ended` (its end), `start_failed` (its start failed),
//                        `do_suspend` (the station left its workspace)
//   in flight → handed: `snapshot` (the next binary carries it on; `adopt` installs it there)
//   no wait → waiting: `wait_ms` (a turn declared waiting, or a running job's watch)
//   waiting → no wait: `do_wait_over` (its time came), `stop_waiting` (a person's stop),
//                      `begin_turn` (a new turn starts)
// And the runtime session under it ("cold", "warm", "running" in `process_state`):
//   cold → warm: `ensure_agent` (from `do_warm` or a turn's start)
//   warm → cold: `do_evict` (idle past the limit), `do_runtime_closed` (it ended by itself),
//                `stop_waiting`, `do_suspend`, `close`, `snapshot`
//   warm ↔ running: a turn in flight, or the runtime session reporting itself busy
struct ActorState {
    std::optional<TurnInFlight> turn;
    std::optional<std::uint64_t> waiting;  // the armed wait's generation
    std::uint64_t wait_gen = 0;
    std::int64_t wait_until = 0;  // ms since the epoch
    std::uint64_t waiting_seconds = 0;
    std::vector<Working> working_for;
    std::vector<RunningTool> running_tools;
    std::vector<std::string> notices;  // oldest first
    std::vector<std::pair<std::int64_t, std::int64_t>> steered;  // (thread, n)
    // The id of the profile the open runtime session runs on.
    std::optional<std::string> profile;
    std::uint64_t agent_gen = 0;
    std::shared_ptr<runtime::AgentSession> agent;
    std::uint64_t agent_serial = 0;
    std::int64_t idle_since = 0;  // ms since the epoch
    std::uint32_t nudges = 0;
    bool stop_requested = false;
    bool lost_history = false;
};

// ---- What a session hands to the next binary (session/handover.cpp). Written as objects with the
// keys in field order; read as objects in any order (unknown keys passed over, a doubled key
// refused) or as arrays of the values in field order.

// A thread of `working_for`.
struct HandedWorking {
    std::string connect;
    std::string channel;
    std::string thread_ts;
    std::optional<std::string> ts;
    bool operator==(const HandedWorking&) const = default;
};

// The turn in flight.
struct HandedTurn {
    std::string id;
    bool auth_retried = false;
    store::TurnFor by;
    // "all_done", "need_help" or "waiting"; older binaries wrote other words too.
    std::optional<std::string> declared;
    // The declared seconds of a waiting turn.
    std::optional<std::uint64_t> wait;
    bool operator==(const HandedTurn&) const = default;
};

struct HandedSession {
    std::string key;
    RuntimeKind runtime = RuntimeKind::claude;
    // The runtime session's own hand-over record; null when none.
    boost::json::value agent;
    std::optional<HandedTurn> turn;
    std::vector<HandedWorking> working_for;
    std::vector<std::string> notices;  // oldest first
    // Milliseconds left of the armed wait; none when no wait is armed.
    std::optional<std::int64_t> waiting_ms;
    std::uint64_t waiting_seconds = 0;
    std::uint32_t nudges = 0;
    bool stop_requested = false;

    boost::json::value to_json() const;
    // One record at the reader (for the lists that carry them), or a whole text.
    static Result<HandedSession> read(json::Reader& r);
    static Result<HandedSession> from_text(std::string_view text);
};

// The declared ending a handed turn's word stands for; none for null or an unknown word.
std::optional<Declared> declared_from(const std::optional<std::string>& text, std::optional<std::uint64_t> wait);

// ---- The actor's view of the station (the hub implements it)
class SessionDeps {
public:
    virtual ~SessionDeps() = default;

    virtual std::shared_ptr<store::Store> store() = 0;
    // The chat of a connect ("tovik": the built-in chat); none when there is none.
    virtual std::shared_ptr<chat::ChatSurface> chat(std::string_view connect) = 0;
    virtual Result<std::shared_ptr<runtime::AgentDriver>> driver(RuntimeKind runtime) = 0;
    // The profile the session's next turn runs on.
    virtual Result<std::shared_ptr<const config::Profile>> run_on(std::string_view key) = 0;
    // Moves the session off a profile whose allowance ran out: (left, taken), or none when no
    // other profile can take it.
    virtual Result<std::optional<std::pair<std::string, std::string>>> spend(std::string_view key) = 0;
    virtual std::string mcp_url() = 0;
    virtual std::filesystem::path repos_dir() = 0;
    virtual std::filesystem::path memory_path() = 0;
    virtual std::uint32_t max_nudges() = 0;
    // Send a running turn's tools to the background before steering a new message into it.
    virtual bool background_on_message(std::string_view key) = 0;
    virtual std::shared_ptr<live::LiveHub> live() = 0;
    // The session became idle.
    virtual void idle(std::string_view key) = 0;
    // True while the station holds new turns.
    virtual bool held() = 0;
    virtual boost::asio::awaitable<Status> stop_jobs(std::string key) = 0;
};

// Completes when the actor task finished, skipped or dropped the command.
using Reply = oneshot::Receiver<std::monostate>;

// ---- The texts agents and people get from the actor (session/actor.cpp)
extern const std::string_view kNudgePrompt;
extern const std::string_view kAuthRetryPrompt;
extern const std::string_view kAllowancePrompt;
extern const std::string_view kNoStateNotice;
extern const std::string_view kStoppedNotice;

// The notice for people about a failed turn; empty for a turn that did not fail.
std::string failure_notice(const runtime::TurnOutcome& end);
// The queued notices framed for the agent, all with the one timestamp `ts`, joined by "\n".
std::string frame_notices(const std::vector<std::string>& notices, std::string_view ts);
// The prompt of the nudge after a wait of `seconds` ran out.
std::string wait_over_prompt(std::uint64_t seconds);

// One agent conversation's actor.
//
// Invariants:
// 1. One task executes the commands one at a time in queue order; `in_flight_` counts commands
//    queued and not yet finished (skipped and dropped ones included).
// 2. Once `handed_` is set it stays set, and the task answers every later command unrun.
// 3. The actor lives on the event loop: every member function runs there and `state_` takes no
//    lock. A step reads and changes `state_` between two waits, never holding a reference into it
//    across one.
// 4. Every runtime session installed in `agent` takes the next `agent_serial` as its
//    `agent_gen`; commands of its live pump change the turn only while that generation is
//    current. Each armed wait takes the next `wait_gen` the same way.
// 5. The live pump and the wait timer hold the actor weakly and act only by queueing commands
//    or, for the working status (`track_tool`, `done_working`), by steps on the loop that never
//    wait; the actor holds the station (`deps_`) weakly.
// 6. `snapshot` and `close` set `handed_` before they take the runtime session out of the state;
//    `adopt` installs a handed state only before any command is sent to the actor.
// 7. Wait timers run in `waits_`, which `close` stops: no wait of a closed actor is left
//    sleeping. The task ends when the actor goes (its inbox closes), a live pump when its
//    runtime's event queue closes or the actor goes; neither needs a group.
// 8. A turn in flight on an open runtime session leaves `turn` only through its end command,
//    a stop of the station's work (suspend) or the failure of its own start; no other start
//    replaces it. Every turn row the actor begins is ended by one of these, or by `begin_turn`
//    or `recover` when the station restarted under it.
class SessionActor : public std::enable_shared_from_this<SessionActor> {
public:
    // Starts the actor's task on `ex`.
    static std::shared_ptr<SessionActor> create(boost::asio::any_io_executor ex, std::string key, RuntimeKind runtime,
                                                std::weak_ptr<SessionDeps> deps);
    ~SessionActor();
    SessionActor(const SessionActor&) = delete;
    SessionActor& operator=(const SessionActor&) = delete;

    const std::string& key() const { return key_; }
    RuntimeKind runtime() const { return runtime_; }

    // ---- Commands (queued in session/actor.cpp; each body is in the file of its job, below)
    // Takes up pending chat input: steers the running turn or starts one.
    Reply kick();
    // Queues a notice for the agent and delivers the queued notices.
    Reply notify(std::string notice);
    Reply on_turn_ended(std::uint64_t gen, runtime::TurnOutcome end);
    Reply turn_started(std::uint64_t gen);
    Reply wait_over(std::uint64_t gen, std::uint64_t seconds);
    // A person asked the agent to stop: aborts a busy turn, or ends the wait on its own work.
    Reply stop();
    // Opens the runtime session ahead of the next turn.
    Reply warm();
    // Ends the runtime session when it is open and idle, with no turn and no wait.
    Reply evict();
    // The station left its workspace: ends the runtime session and closes the turn in flight so
    // that the next run in a workspace resumes it when the work should go on.
    Reply suspend();
    // A hold ended: a wait that fell due meanwhile ends now; held input and notices are taken up.
    Reply release();
    // The runtime session of generation `gen` ended by itself.
    Reply runtime_closed(std::string reason, std::uint64_t gen);
    // Starts a "resume" turn for a turn cut off by a restart.
    Reply recover();
    // Goes on after the session moved to another profile or model.
    Reply go_on();

    // ---- Direct operations (outside the queue): `close` in session/stop.cpp, `snapshot` and
    // `adopt` in session/handover.cpp
    // Marks the actor handed and ends its runtime session.
    boost::asio::awaitable<void> close();
    // Marks the actor handed, lets go of the runtime session without ending it and gives the
    // session's state; `agent` is the runtime session's own hand-over value (null when none).
    HandedSession snapshot(boost::json::value agent);
    // Installs a handed state on a new actor, with the runtime session the driver took up again
    // and its progress events, when there is one.
    void adopt(const HandedSession& handed, std::shared_ptr<runtime::AgentSession> agent = nullptr,
               std::optional<runtime::EventReceiver> events = std::nullopt);

    // ---- State queries (loop only, like everything of the actor; session/actor.cpp)
    // Runs `f` on the state and gives its result.
    template <class F>
    auto st(F&& f) {
        return f(state_);
    }
    std::string process_state();
    bool holds_state();
    bool is_current(std::uint64_t gen);
    std::shared_ptr<runtime::AgentSession> agent();
    // The open runtime session, and whether a turn runs on it: one it reports busy, or one in
    // flight whose end is still to be handled (the runtime may have finished it already, its end
    // waiting in the queue). Such a turn is steered into or waited for, never started over.
    std::pair<std::shared_ptr<runtime::AgentSession>, bool> running_turn();
    bool settled() const { return in_flight_->load() == 0; }

    // ---- Declarations and needs of the turn in flight (return at once), its waits and the
    // threads' working status (session/declarations.cpp)
    void declare(Declared declared);
    void need(std::string_view text);
    void about(const std::optional<store::TurnAbout>& about);
    void wait_for(std::string_view text);
    // Arms (or re-arms) the wait: `ms` from now, declared with `seconds`.
    void wait_ms(std::uint64_t seconds, std::uint64_t ms);
    // How long the session has been idle; none while it is not (no runtime, a turn or a wait).
    std::optional<std::int64_t> idle_ms(std::int64_t now);
    // Records the threads of the messages and shows them the working status.
    void work_for(SessionDeps& deps, const std::vector<store::PendingMessage>& pending);
    // Follows the turn's tool steps for the threads' status line.
    void track_tool(const runtime::LiveEvent& event);
    // Clears the threads' working status and forgets the running tools.
    void done_working(SessionDeps& deps);
    void show_working(SessionDeps& deps, const std::string& status);

    // ---- Steps of starting turns (run inside commands; session/turn_start.cpp)
    // True when the text reached the agent (steered into its running turn, or prompted as a new
    // turn); false when it did not: the start failed and was told in the chat, or a turn in
    // flight keeps it out until its end is handled. An error only when even telling failed.
    boost::asio::awaitable<Result<bool>> start_turn_for(store::TurnFor by, std::shared_ptr<SessionDeps> deps,
                                                        std::string kind, std::string prompt);
    boost::asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> ensure_agent(
        std::shared_ptr<SessionDeps> deps);
    // Ends first a turn left in flight with no runtime session to end it (never replaced open).
    Status begin_turn(SessionDeps& deps, std::string_view kind, const store::TurnFor& by);
    struct Input {
        std::string text;
        std::vector<std::pair<std::string, std::string>> widgets;  // (path, model) told
    };
    boost::asio::awaitable<Result<Input>> compose_input(std::shared_ptr<SessionDeps> deps,
                                                        const std::vector<store::PendingMessage>& pending);
    // The name another session's agent goes by in a thread.
    static std::string agent_name(SessionDeps& deps, std::string_view key, std::int64_t thread);
    // Marks the messages delivered and the widget models told.
    Status delivered(store::Store& store, const std::vector<store::PendingMessage>& pending,
                     const std::vector<std::pair<std::string, std::string>>& widgets);
    // The queued notices framed for the agent, or none.
    std::optional<std::string> take_notices();
    // Puts notices that did not reach the agent back in front of those queued meanwhile.
    void put_back_notices(std::vector<std::string> notices);
    // Posts the text into the session's latest thread and stores it; problems are logged.
    boost::asio::awaitable<void> notice_about(std::optional<std::string> profile, std::shared_ptr<SessionDeps> deps,
                                              std::string text);

private:
    struct Command {
        std::function<boost::asio::awaitable<Status>(std::shared_ptr<SessionActor>)> op;
        oneshot::Sender<std::monostate> reply;
    };

    // ---- Construction, queue and task (session/actor.cpp)
    SessionActor(boost::asio::any_io_executor ex, std::string key, RuntimeKind runtime,
                 std::weak_ptr<SessionDeps> deps);
    Reply enqueue(std::function<boost::asio::awaitable<Status>(std::shared_ptr<SessionActor>)> op);
    static boost::asio::awaitable<void> task(queue::Receiver<Command> commands,
                                             std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                                             std::weak_ptr<SessionActor> weak);
    Result<std::shared_ptr<SessionDeps>> upgrade() const;
    // A command's result after starting a turn: the start's error, or success whether or not the text
    // reached the agent.
    static Status started(Result<bool> given);
    // How a turn cut off by a restart of the station ends in its row.
    static constexpr std::string_view kRestarted = "other: the station restarted";

    // ---- Waits (session/declarations.cpp)
    static boost::asio::awaitable<void> wait_timer(std::weak_ptr<SessionActor> weak, std::uint64_t ms,
                                                   std::uint64_t gen, std::uint64_t seconds);
    boost::asio::awaitable<Status> do_wait_over(std::uint64_t gen, std::uint64_t seconds);

    // ---- Starting a turn (session/turn_start.cpp)
    boost::asio::awaitable<Status> do_kick();
    boost::asio::awaitable<Status> do_notify();
    // Delivers the queued notices: steered into a running turn or as a "job" turn.
    boost::asio::awaitable<Status> deliver_notices(std::shared_ptr<SessionDeps> deps);
    // The failure path of starting a turn: false once the failure is told.
    boost::asio::awaitable<Result<bool>> start_failed(SessionDeps& deps, std::shared_ptr<SessionDeps> held,
                                                      const Error& error);
    // Takes the queued notices as they are.
    std::vector<std::string> taken_notices();
    Status set_running(store::Store& store, bool running);

    // ---- Live events and the end of a turn (session/turn_end.cpp)
    static boost::asio::awaitable<void> pump(runtime::EventReceiver events, std::weak_ptr<SessionActor> weak,
                                             std::uint64_t gen);
    boost::asio::awaitable<Status> do_turn_ended(std::uint64_t gen, runtime::TurnOutcome end);
    boost::asio::awaitable<Status> do_turn_started(std::uint64_t gen);

    // ---- Stop, warm, evict, suspend, release (session/stop.cpp)
    boost::asio::awaitable<Status> do_stop();
    boost::asio::awaitable<Status> stop_waiting();
    boost::asio::awaitable<Status> do_warm();
    boost::asio::awaitable<Status> do_evict();
    boost::asio::awaitable<Status> do_suspend();
    boost::asio::awaitable<Status> do_release();
    boost::asio::awaitable<Status> do_runtime_closed(std::string reason, std::uint64_t gen);
    // Tells admin clients to read the session again.
    void changed(SessionDeps& deps);

    // ---- Recovery (session/recovery.cpp)
    boost::asio::awaitable<Status> do_recover();
    boost::asio::awaitable<Status> do_go_on();

    // Constant after construction.
    const boost::asio::any_io_executor ex_;
    const std::string key_;
    const RuntimeKind runtime_;
    const std::weak_ptr<SessionDeps> deps_;
    const std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
    // The task's inbox; senders never wait.
    queue::Sender<Command> commands_;
    std::atomic<bool> handed_{false};
    // Loop only (invariant 7).
    TaskGroup waits_;

    // Loop only (invariant 3).
    ActorState state_;
};

}  // namespace orvane::session
