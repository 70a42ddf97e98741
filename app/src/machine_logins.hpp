#pragma once
// Where the agent tools keep their logins for a given environment, and the machine's own Claude
// Code and Codex logins. Environments are passed as name-to-value maps rather than read from the
// process, so that the same rules serve the station's own environment, a profile's and a test's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "profiles.hpp"
#include "shapes.hpp"

namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class value;
class object;
}

namespace orvane::machine_logins {

using Env = profiles::Env;

// Every variable of the station's own environment.
Env process_env();

// A copy of the environment without the named variables.
Env machine_env(const Env& env, std::span<const std::string_view> leave_out);

// The value of HOME (also when empty); "." without one.
std::string home_of(const Env& env);

// The value of CODEX_HOME when set and not empty, else ".codex" in the home.
std::filesystem::path codex_home(const Env& env);

// "auth.json" in the Codex home.
std::filesystem::path codex_auth_file(const Env& env);

// ".claude/.credentials.json" in the home.
std::filesystem::path claude_credentials_file(const Env& env);

// The access token and its expiry (milliseconds since the epoch; 0 when the credentials state
// none) of Claude credentials JSON: {"claudeAiOauth": {"accessToken": …, "expiresAt": …}}.
// Nothing when the text is not JSON or holds no non-empty token.
std::optional<std::pair<std::string, std::int64_t>> parse_claude_credentials(std::string_view text);
// The same of the parsed document.
std::optional<std::pair<std::string, std::int64_t>> claude_access(const boost::json::value& doc);

// The e-mail and the plan of the account behind the Codex login in `codex_home`, read from the
// claims of its identity token ("auth.json": tokens.id_token). Reads the file: blocking. Both
// are none when the file, the token or its claims cannot be read.
struct CodexAccount {
    std::optional<std::string> email;
    std::optional<std::string> plan;
};
CodexAccount codex_account(const std::filesystem::path& codex_home);
// The claims of the identity token in `codex_home`'s "auth.json" (tokens.id_token: three parts
// joined by dots, the claims base64url-encoded in the second). Reads the file: blocking. None
// when the file, the token or its claims cannot be read.
std::optional<boost::json::object> codex_claims(const std::filesystem::path& codex_home);
// The account-profile claim of those claims, when it is an object.
const boost::json::object* codex_profile_claim(const boost::json::object& claims);

// Makes "auth.json" in `dir` (created when missing) a symbolic link to the Codex login file of
// `env`, replacing whatever else is there; a link that already points there stays. A directory
// in the way is an error. The login file itself need not exist yet.
Status link_codex_auth(const std::filesystem::path& dir, const Env& env);

// "<name> 已登录", then " <e-mail>" and "（<Plan>）" for those given.
std::string said(std::string_view name, const std::optional<std::string>& email,
                 const std::optional<std::string>& plan);
// The first character upper-cased, the rest as it is.
std::string capitalized(std::string_view text);

// ---- The machine's own logins ----

// One runtime's login on this machine.
struct MachineLogin {
    RuntimeKind runtime = RuntimeKind::claude;
    bool installed = false;  // its status command could be started
    bool logged_in = false;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    bool usable = false;  // the station can read its credentials
    // The quota record of the login (its JSON form); none until read.
    std::shared_ptr<const boost::json::value> quota;
    std::string text;  // one line for people

    // {"runtime", "installed", "loggedIn", "email", "plan", "usable", "quota", "text"}, absent
    // values as null.
    boost::json::value serialize() const;
};

// Whether two lists hold the same logins, field by field.
bool same_logins(const std::vector<MachineLogin>& a, const std::vector<MachineLogin>& b);

// Reads the quota of a machine login (runtime, a copy of the environment); nothing when there is none.
using QuotaReader =
    std::function<boost::asio::awaitable<std::optional<boost::json::value>>(RuntimeKind, Env)>;

// What one status command left.
struct StatusRun {
    bool installed = true;  // false: the program was not found
    std::string out, err;   // as text, invalid UTF-8 replaced
    bool success = false;   // exit status 0
};
// Runs a status command with exactly `env`, standard input from the null device; the command is
// killed when `limit` passes ("<program> took too long") or when the caller gives up.
boost::asio::awaitable<Result<StatusRun>> run(std::string program, std::vector<std::string> args, Env env,
                                              std::optional<std::filesystem::path> cwd,
                                              std::chrono::milliseconds limit);

struct MachineOptions {
    // Milliseconds since the epoch; the wall clock when empty.
    std::function<std::int64_t()> now;
    std::chrono::milliseconds status_limit{20'000};
    std::chrono::milliseconds keychain_limit{10'000};
};

// A list older than this is probed again when read.
inline constexpr std::int64_t kStaleMs = 120'000;

// The machine's Claude Code and Codex logins, probed with the tools' own status commands and
// their credential stores; nothing is ever changed.
// 1. The list is empty until the first pass, then exactly [Claude Code, Codex].
// 2. One pass at a time (the probing flag): a pass that starts while another runs returns at once.
// 3. The service lives on the event loop: the admin overview reads it there and its passes run
//    there (their commands and file reads wait off the loop), so the state (list, last pass's
//    end, probing flag) takes no lock. A pass that changes the list advances the change counter.
// 4. Background passes (from a stale `get`) run in the service's task group, stopped by `shutdown`.
class MachineLogins : public std::enable_shared_from_this<MachineLogins> {
public:
    static std::shared_ptr<MachineLogins> create(boost::asio::any_io_executor executor,
                                                 boost::asio::thread_pool& pool, Env env,
                                                 QuotaReader quota = {}, MachineOptions options = {});

    // The current list; starts a background pass first when the last one ended over 120 s ago.
    std::vector<MachineLogin> get();
    // The environment the service was made with.
    Env env() const { return env_; }
    // One probe pass (returns at once while another runs).
    boost::asio::awaitable<void> probe_machine_logins();
    // Advances whenever a pass changes the list.
    watch::Receiver<std::uint64_t> changes() const { return changes_.subscribe(); }
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

private:
    MachineLogins(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool, Env env,
                  QuotaReader quota, MachineOptions options);
    std::int64_t now_ms() const;
    boost::asio::awaitable<MachineLogin> claude_machine_login();
    boost::asio::awaitable<MachineLogin> codex_machine_login();

    // Constant after construction.
    boost::asio::thread_pool& pool_;
    const Env env_;
    const QuotaReader quota_;
    const MachineOptions options_;
    // Loop only (invariant 3).
    TaskGroup tasks_;
    std::vector<MachineLogin> list_;
    std::int64_t last_ = 0;
    bool probing_ = false;
    std::uint64_t counter_ = 0;
    watch::Sender<std::uint64_t> changes_{std::make_shared<const std::uint64_t>(0)};
};

}  // namespace orvane::machine_logins
