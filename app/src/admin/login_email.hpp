#pragma once
// The e-mail address of the account signed in under a profile's home, read from the login files
// the agent tool leaves there.
#include <filesystem>
#include <optional>
#include <string>

#include "shapes.hpp"

namespace orvane::admin {

// Claude Code: `oauthAccount.emailAddress` of ".claude.json", else of "claude.json". Codex: the
// identity token's `email` claim when it is text, else the account-profile claim's `email`.
// Reads files: blocking. None when nothing readable says it.
std::optional<std::string> login_email(RuntimeKind runtime, const std::filesystem::path& home);

}  // namespace orvane::admin
