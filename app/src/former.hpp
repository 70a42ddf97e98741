#pragma once
// The data directory, its move from the former name and settings read under both prefixes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::former {

// $HOME as it is (also when empty); "." when unset.
std::filesystem::path home();

// ORVANE_<name> when set, valid UTF-8 and non-empty; else TOVIK_<name> likewise; else nothing.
std::optional<std::string> var(std::string_view name);

// The data directory to use; may move ~/.tovik to ~/.orvane (leaving a link behind).
std::filesystem::path data_dir(const std::filesystem::path& home, const std::optional<std::filesystem::path>& requested);

// Tries the one-time move of `former` to `now`; answers the directory to use.
std::filesystem::path move_data(const std::filesystem::path& former, const std::filesystem::path& now);

// The same relative path inside the former data directory, when `path` lies inside the new one.
std::optional<std::filesystem::path> former_path(const std::filesystem::path& home, const std::filesystem::path& path);

// Makes Claude Code project directories named after the former path reachable under the new name.
void link_claude_projects(const std::filesystem::path& data, const std::filesystem::path& former);

// Whether `a` is a symbolic link whose stored target has the same components as `b`.
bool links_to(const std::filesystem::path& a, const std::filesystem::path& b);

// Path components equal, ignoring repeated separators, "." components and a trailing separator.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Claude Code's name for a project directory: every character that is not an ASCII letter or
// digit becomes one "-" (a multi-byte character too).
std::string claude_project_name(std::string_view path);

}  // namespace orvane::former
