#pragma once
// Claude Code as an agent runtime: one child process of the `claude` tool per session, run in
// print mode with stream-JSON on its standard input and output. The process lives as long as
// the session and keeps the conversation in memory between turns.
//
// The driver assembles the process (command line, environment, MCP configuration, credentials),
// the session writes user messages and control requests to it, and the decoding reads its
// output into live progress events and the turns' starts and ends.
//
// Sessions, their processes and their tasks run on the station's event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "no_keychain.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace orvane::store {
class Store;
}

namespace orvane::runtime::claude {

// Variables of the station's own environment that would point the tool at another account,
// endpoint or configuration, or make it think it runs inside another Claude Code: a child never
// inherits them.
inline constexpr std::array<std::string_view, 7> kReservedEnv{
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",    "CLAUDE_CONFIG_DIR",
    "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDECODE",           "CLAUDE_CODE_ENTRYPOINT"};

// Parses the child's output lines as JSON (nesting up to 127 levels), reusing its memory from
// one line to the next.
class LineParser {
public:
    LineParser();
    ~LineParser();
    LineParser(const LineParser&) = delete;
    LineParser& operator=(const LineParser&) = delete;

    // The line's value, valid until the next call; nullptr when the line is not JSON.
    const boost::json::value* parse(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The live progress of one child's output. Lines must be fed in the order the child wrote them.
class LiveFromClaude {
public:
    // Appends the live events of one parsed output line to `out`; never fails.
    void feed(const boost::json::value& line, std::vector<live::LiveEvent>& out);
    std::vector<live::LiveEvent> feed(const boost::json::value& line) {
        std::vector<live::LiveEvent> out;
        feed(line, out);
        return out;
    }

private:
    struct Block {
        std::string id;
        std::optional<std::string> tool;
        std::optional<std::string> input;  // tool blocks: the input streamed so far
        std::optional<std::string> parent;
        live::LiveStepKind kind = live::LiveStepKind::text;
    };

    void stream_event(const boost::json::object& line, std::vector<live::LiveEvent>& out);
    void tool_results(const boost::json::object& line, std::vector<live::LiveEvent>& out);
    Block* block_at(std::int64_t index);

    std::string message_;
    // The blocks of the current message by index; a message has few.
    std::vector<std::pair<std::int64_t, Block>> blocks_;
    // Tool calls whose result has not come yet.
    std::unordered_set<std::string> tools_;
};

// A session's turn state, shared by its operations, its output reading and its exit watch.
struct Turn {
    std::optional<std::string> auth_failure;  // "401 <error>" reported during the running turn
    bool busy = false;
    bool aborting = false;
    bool closed = false;
};

// What one output line did to the turn.
struct TurnStep {
    std::optional<RuntimeEvent> event;  // TurnStarted or TurnEnded, to send after the line's live events
    bool interrupt = false;             // the child reported an authentication failure: interrupt the turn
};

// Follows the turn through one parsed output line: a turn the child began by itself, the first
// authentication failure of a turn, and the turn's result.
TurnStep track_turn(const boost::json::value& line, Turn& turn);

// The class of a failed result's text: auth, rate_limit or model.
FailureClass classify_result(std::string_view text);

// Limits of what leaves the decoding.
inline constexpr std::size_t kToolInputLimit = 4096;     // bytes collected per tool call
inline constexpr std::size_t kToolOutputChars = 8000;    // characters of a tool's result
inline constexpr std::size_t kFailureDetailChars = 1000; // characters of a failed turn's detail

// ---- Messages to the child

// A user message line: {"type":"user","message":{"role":"user","content":[{"type":"text","text":…}]}}.
std::string user_message(std::string_view text);
// A control request line: {"type":"control_request","request_id":"<kind>-<uuid>","request":{"subtype":…}}.
std::string control_request(std::string_view kind, std::string_view subtype);

// ---- The session

// The turn state and its lock, shared by a session, its output reading and its exit watch.
struct SharedTurn {
    mutable std::mutex mutex;
    Turn turn;
};

// What a session hands to the next station binary.
struct Handed {
    std::string id;
    process::HandedProcess process;
    Turn turn;  // busy, aborting, auth_failure; `closed` is not carried
    std::optional<std::int64_t> machine_expires;

    // {"id", "process", "turn": {"busy", "aborting", "auth_failure"}, "machine_expires"}.
    boost::json::value to_json() const;
    // Reads the object form or an array of the fields in that order; unknown keys are ignored.
    static Result<Handed> from_json(const boost::json::value& v);
};

class ClaudeSession final : public AgentSession {
public:
    // `machine_expires`: the expiry of the machine login's token the child was given, if any.
    ClaudeSession(std::optional<std::int64_t> machine_expires, std::string id,
                  std::shared_ptr<process::GroupProcess> process, std::shared_ptr<SharedTurn> turn,
                  EventSender events);

    std::string id() const override { return id_; }
    bool busy() const override;
    boost::asio::awaitable<Status> prompt(std::string input) override;
    boost::asio::awaitable<bool> steer(std::string input) override;
    boost::asio::awaitable<void> background_tools() override;
    boost::asio::awaitable<void> abort() override;
    boost::asio::awaitable<void> dispose() override;
    boost::asio::awaitable<Result<boost::json::value>> hand_off() override;

    const std::shared_ptr<process::GroupProcess>& process() const { return process_; }
    // Waits for the child's end and closes the session: a running turn ends as failed, then the
    // exit is reported. Nothing is reported for a child handed to the next binary.
    static boost::asio::awaitable<void> watch_exit(std::shared_ptr<process::GroupProcess> process,
                                                   std::shared_ptr<SharedTurn> turn, EventSender events);

private:
    std::optional<std::int64_t> machine_expires_;
    std::string id_;
    std::shared_ptr<process::GroupProcess> process_;
    std::shared_ptr<SharedTurn> turn_;
    EventSender events_;
};

// ---- The driver

// Whether some project directory under `home`/projects holds "<id>.jsonl".
bool transcript_exists(const std::filesystem::path& home, std::string_view id);

// A usable access token of the machine's own Claude login kept in `config_dir` (renewed when
// needed) and its expiry in milliseconds since the epoch (0: none stated).
struct MachineToken {
    std::string token;
    std::int64_t expires_at = 0;
};
using MachineLogin = std::function<boost::asio::awaitable<Result<MachineToken>>(std::filesystem::path config_dir,
                                                                                profiles::Env env)>;

class ClaudeDriver final : public AgentDriver {
public:
    struct Options {
        no_keychain::Keychain keychain;
        // The machine's own login; without it, machine profiles cannot be opened.
        MachineLogin machine_login;
    };

    ClaudeDriver(std::shared_ptr<store::Store> store, std::string program, Options options = {});

    RuntimeKind kind() const override { return RuntimeKind::claude; }
    boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> open(OpenRequest request, EventSender events) override;
    boost::asio::awaitable<void> shutdown() override;
    boost::asio::awaitable<Result<std::shared_ptr<AgentSession>>> adopt_session(boost::json::value handed,
                                                                                 EventSender events) override;

    // The command line and environment `open` starts the child with (exposed for tests).
    struct Command {
        std::vector<std::string> args;
        profiles::Env env;
        std::optional<std::int64_t> machine_expires;
    };
    boost::asio::awaitable<Result<Command>> command(const OpenRequest& request, const std::string& session_id);

private:
    std::shared_ptr<ClaudeSession> enlist(boost::asio::any_io_executor ex, std::optional<std::int64_t> machine_expires,
                                          std::string id,
                                          std::shared_ptr<process::GroupProcess> process,
                                          std::shared_ptr<SharedTurn> turn, EventSender events);

    std::string program_;
    std::shared_ptr<store::Store> store_;
    Options options_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ClaudeSession>> sessions_;
};

}  // namespace orvane::runtime::claude
