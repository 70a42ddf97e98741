#pragma once
// Where the agent tools keep their logins for a given environment. Environments are passed as
// name-to-value maps rather than read from the process, so that the same rules serve the
// station's own environment, a profile's and a test's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profiles.hpp"

namespace orvane::machine_logins {

using Env = profiles::Env;

// Every variable of the station's own environment.
Env process_env();

// The value of HOME (also when empty); "." without one.
std::string home_of(const Env& env);

// The value of CODEX_HOME when set and not empty, else ".codex" in the home.
std::filesystem::path codex_home(const Env& env);

// ".claude/.credentials.json" in the home.
std::filesystem::path claude_credentials_file(const Env& env);

// The access token and its expiry (milliseconds since the epoch; 0 when the credentials state
// none) of Claude credentials JSON: {"claudeAiOauth": {"accessToken": …, "expiresAt": …}}.
// Nothing when the text is not JSON or holds no non-empty token.
std::optional<std::pair<std::string, std::int64_t>> parse_claude_credentials(std::string_view text);

}  // namespace orvane::machine_logins
