#pragma once
// What a profile's access kind means for its runtimes: which runtimes it can run, the
// environment their processes get and the configuration overrides of a Codex app-server.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shapes.hpp"

namespace orvane::profiles {

// Variable name to value, in byte order of the names. Values may hold "{route}", which the
// runtime driver replaces at launch.
using Env = std::map<std::string, std::string, std::less<>>;

// The OpenCode Go API: Anthropic-style for Claude, and with "/v1" OpenAI-style for Codex.
inline constexpr std::string_view kOpencodeGoBase = "https://opencode.ai/zen/go";

// opencode-go: claude and codex; anthropic-api: claude; subscription and env: `runtime` alone
// when given, else none.
std::vector<RuntimeKind> runtimes_of(AccessKind access, std::optional<RuntimeKind> runtime);

// The variables the access kind gives a runtime's processes. The Claude model variables of
// opencode-go default to "deepseek-flash" when no model is given.
Env access_env(RuntimeKind runtime, AccessKind access, std::string_view key, std::optional<std::string_view> model);

// Codex configuration overrides (key to TOML literal), passed in key order as -c key=value.
std::map<std::string, std::string, std::less<>> codex_overrides(AccessKind access,
                                                                  std::optional<std::string_view> model);

}  // namespace orvane::profiles
