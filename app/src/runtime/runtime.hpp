#pragma once
// What the layers above see of an agent runtime: a driver per runtime kind that opens, takes up
// and hands over agent sessions, and the sessions themselves, which report what happens on an
// event queue.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/queue.hpp"
#include "runtime/live_event.hpp"
#include "shapes.hpp"

namespace orvane::config {
struct Profile;
}

namespace orvane::runtime {

// What a driver is given to open a session.
struct OpenRequest {
    // The profile the session runs on, as the hub chose it.
    std::shared_ptr<const config::Profile> profile;
    // The directory the agent works in.
    std::string cwd;
    // Appended to the agent's system prompt; empty means none.
    std::string instructions;
    // The session's bearer token for the station's MCP endpoint, and the endpoint's URL.
    std::string mcp_token;
    std::string mcp_url;
    // The session key; it replaces "{route}" in the profile's environment values.
    std::string route;
    // The runtime's own id of an earlier conversation to continue.
    std::optional<std::string> resume;
    // The model and reasoning effort chosen for the session; absent: the defaults.
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

// Why a turn failed; the number is the value.
enum class FailureClass : std::uint8_t {
    auth = 0,        // the runtime's login or key was refused
    rate_limit = 1,  // a rate or usage limit, or the provider was overloaded
    model = 2,       // any other error the runtime reported for the turn
    exited = 3,      // the runtime's process ended during the turn
    other = 4,       // failures the session actor finds itself
};
// "auth", "rate_limit", "model", "exited", "other".
std::string_view name(FailureClass c);

// How a turn ended.
struct TurnOutcome {
    enum class Kind : std::uint8_t { completed, aborted, failed };
    Kind kind = Kind::completed;
    // For a failed turn: the runtime's message and why.
    std::string detail;
    FailureClass failure = FailureClass::other;

    static TurnOutcome completed() { return {}; }
    static TurnOutcome aborted() { return {Kind::aborted, {}, FailureClass::other}; }
    static TurnOutcome failed(std::string detail, FailureClass why) { return {Kind::failed, std::move(detail), why}; }
    bool operator==(const TurnOutcome&) const = default;
};

// What a runtime session reports, in the order things happen.
struct RuntimeEvent {
    // A live progress event of the running turn.
    struct Live {
        LiveEvent event;
    };
    // The runtime began a turn that the station did not start with `prompt`.
    struct TurnStarted {};
    // The running turn ended.
    struct TurnEnded {
        TurnOutcome outcome;
    };
    // The runtime's process ended; the text says how.
    struct Exited {
        std::string how;
    };

    std::variant<Live, TurnStarted, TurnEnded, Exited> what;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&what);
    }
};

// The sending side of a session's event queue: unbounded, never blocks, never fails; values sent
// after the receiver has gone are dropped. Copies are further senders; the queue closes when
// every sender is gone.
using EventSender = queue::Sender<RuntimeEvent>;
using EventReceiver = queue::Receiver<RuntimeEvent>;

// One live agent conversation (a Claude Code process, a Codex thread).
class AgentSession {
public:
    virtual ~AgentSession() = default;

    // The runtime's own id of the conversation (the Claude session id, the Codex thread id).
    virtual std::string id() const = 0;
    // Whether a turn is running now.
    virtual bool busy() const = 0;
    // Starts a turn; fails when the session cannot take one now (a turn runs, the session is
    // closed, or the runtime refuses). The end arrives later as TurnEnded.
    virtual boost::asio::awaitable<Status> prompt(std::string input) = 0;
    // Adds the input to the running turn: true when it was passed on, false when no turn ran
    // or the session is closed (nothing is sent then).
    virtual boost::asio::awaitable<bool> steer(std::string input) = 0;
    // Asks the runtime to move the running turn's tool calls into the background.
    virtual boost::asio::awaitable<void> background_tools();
    // Interrupts the running turn.
    virtual boost::asio::awaitable<void> abort() = 0;
    // Ends the conversation's runtime process; the session is not used afterwards.
    virtual boost::asio::awaitable<void> dispose() = 0;
    // The session's state for the next binary, taken while its processes stay alive.
    virtual boost::asio::awaitable<Result<boost::json::value>> hand_off() = 0;
};

// One per runtime kind, made once at start-up.
class AgentDriver {
public:
    virtual ~AgentDriver() = default;

    virtual RuntimeKind kind() const = 0;
    // Starts a new conversation (or resumes `resume`) ready for `prompt`; no turn runs yet.
    virtual boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> open(OpenRequest request,
                                                                                EventSender events) = 0;
    // Ends every session the driver holds and their processes; once, when the station stops.
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // The driver's own state for the next binary; by default nothing (JSON null).
    virtual boost::asio::awaitable<Result<boost::json::value>> hand_off();
    // Takes up what the previous binary's driver of this kind handed over; by default nothing.
    virtual boost::asio::awaitable<Status> adopt(boost::json::value handed);
    // Rebuilds a running session from its hand-over value without interrupting the agent.
    virtual boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> adopt_session(boost::json::value handed,
                                                                                         EventSender events) = 0;
};

// The Live payload of one piece of streamed text: field 0 is "text", 1 "input", 2 "output".
LiveEvent live_delta(std::string_view id, int field, std::string text);

// The station's own environment without the listed variables (exact names), ordered by name.
std::map<std::string, std::string, std::less<>> clean_env(std::span<const std::string_view> leave_out);

// Every "{route}" in a profile's environment value replaced by the route (the profile's id), left
// to right; the inserted text is not searched again.
std::string with_route(std::string_view value, std::string_view route);

}  // namespace orvane::runtime
