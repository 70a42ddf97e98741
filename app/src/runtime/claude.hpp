#pragma once
// Claude Code as an agent runtime: one child process of the `claude` tool per session, run in
// print mode with stream-JSON on its standard input and output. The process lives as long as
// the session and keeps the conversation in memory between turns.
//
// The driver assembles the process (command line, environment, MCP configuration, credentials),
// the session writes user messages and control requests to it, and the decoding
// (runtime/claude_stream.hpp) reads its output into live progress events and the turns' starts
// and ends.
//
// Sessions, their processes and their tasks run on the station's event loop, and nothing else
// touches them: they take no locks.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "no_keychain.hpp"
#include "runtime/claude_stream.hpp"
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

// ---- The session

// The turn state, shared by a session, its output reading and its exit watch.
struct SharedTurn {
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

    // The driver's group, made with the first session on that session's executor (or by shutdown).
    const std::shared_ptr<TaskGroup>& tasks(const boost::asio::any_io_executor& ex);

    std::string program_;
    std::shared_ptr<store::Store> store_;
    Options options_;
    // Loop only: the sessions not yet disposed, and the group their exit tasks, readers and
    // interrupts run in; it stops at shutdown, after the sessions were disposed.
    std::vector<std::shared_ptr<ClaudeSession>> sessions_;
    std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace orvane::runtime::claude
