#pragma once
// Profile logins of Claude Code live in files, not in the macOS keychain: ".credentials.json"
// in the profile's Claude directory. A wrapper named `security`, put first on the PATH of every
// Claude Code process the station starts for a profile, refuses the keychain operations that
// name Claude Code and hands every other use to the real keychain tool; `take_back` moves a
// login that ended up in the keychain anyway back into its file.
//
// Where the keychain tool is, is a setting: machines without a keychain (Linux) have no tool,
// and a tool that cannot be run finds no item.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "profiles.hpp"

namespace orvane::no_keychain {

// The platform's keychain tool and where the wrapper lives.
struct Keychain {
    std::filesystem::path tool = "/usr/bin/security";
    // Each run of the tool is given up (and killed) after this long.
    std::chrono::milliseconds limit{5000};
    // The directory that holds the wrapper directory; the system's temporary directory when empty.
    std::filesystem::path temp_dir;
};

// The wrapper refuses with this exit status.
inline constexpr int kRefused = 44;

// "Claude Code-credentials-" and the first 8 hexadecimal digits of the SHA-256 of the path.
std::string item_name(const std::filesystem::path& dir);

struct Item {
    std::string service;
    bool former = false;  // the same directory under the former data directory: copied, never deleted
};
// The items in which Claude Code may keep the directory's login, its own first.
std::vector<Item> keychain_items(const std::filesystem::path& dir);

// The wrapper script for a keychain tool at `tool`.
std::string wrapper_text(const std::filesystem::path& tool);
// "orvane-no-keychain-" and the user id, in the temporary directory.
std::filesystem::path wrapper_dir(const Keychain& keychain);

// Puts the wrapper directory first on the environment's PATH, writing the wrapper when it is
// missing or differs. Never fails; when the wrapper directory is not a directory of this user
// that only this user can open, PATH is left alone (another user could put a `security` there).
void file_credentials(const Keychain& keychain, profiles::Env& env);

// Moves a login kept in the keychain for the directory into its ".credentials.json", unless
// that file exists. Never fails; the outcome is logged.
boost::asio::awaitable<void> take_back(boost::asio::any_io_executor ex, Keychain keychain, std::filesystem::path dir);

// An owner-only (0600) file written under a unique temporary name, synced and renamed over the target.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

struct Output {
    int status = -1;  // the exit status; -1 when the tool ended by a signal
    std::string out;
};
// Runs the keychain tool with the arguments, standard input and error discarded; its exit status
// and standard output, or nothing when it could not be run or did not end within the limit.
boost::asio::awaitable<std::optional<Output>> security_output(boost::asio::any_io_executor ex,
                                                              const Keychain& keychain,
                                                              std::vector<std::string> args);

}  // namespace orvane::no_keychain
