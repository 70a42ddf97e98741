#pragma once
// Where the agent tools keep their logins for a given environment. Environments are passed as
// name-to-value maps rather than read from the process, so that the same rules serve the
// station's own environment, a profile's and a test's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "profiles.hpp"

namespace boost::json {
class value;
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

// Makes "auth.json" in `dir` (created when missing) a symbolic link to the Codex login file of
// `env`, replacing whatever else is there; a link that already points there stays. A directory
// in the way is an error. The login file itself need not exist yet.
Status link_codex_auth(const std::filesystem::path& dir, const Env& env);

// "<name> 已登录", then " <e-mail>" and "（<Plan>）" for those given.
std::string said(std::string_view name, const std::optional<std::string>& email,
                 const std::optional<std::string>& plan);
// The first character upper-cased, the rest as it is.
std::string capitalized(std::string_view text);

}  // namespace orvane::machine_logins
