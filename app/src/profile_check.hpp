#pragma once
// The profile check: whether a profile can run now (logged in, or its key accepted) and which
// models its provider lists. Keys are tried against the provider's API; subscription logins are
// asked of the runtime's own status command. A check changes no configuration; for a Claude
// login of the profile's own it may first move the login out of the keychain into the
// profile's file, and for the machine's own Claude login it may renew that login.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/spawn.hpp"
#include "no_keychain.hpp"
#include "origins.hpp"
#include "profiles.hpp"
#include "shapes.hpp"

namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class value;
}
namespace orvane {
class Commands;
}
namespace orvane::claude_oauth {
class Renewals;
}
namespace orvane::config {
struct Profile;
}

namespace orvane::profile_check {

// Effort levels by model, by runtime name ("codex").
using ModelEfforts = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The result of one check, as the store keeps it and admin clients see it.
struct ProfileCheck {
    // Added by the admin API for Codex profiles; never by a check.
    std::optional<ModelEfforts> model_efforts;
    std::string state;   // "ok", "failed", "login" or "unknown"
    std::string detail;  // a line for people
    // None when the check does not know them.
    std::optional<std::vector<std::string>> models;
    std::int64_t checked_at = 0;  // milliseconds since the epoch

    // A result made now, without model efforts.
    static ProfileCheck make(std::string state, std::string detail, std::optional<std::vector<std::string>> models);
    // {"modelEfforts"?, "state", "detail", "models" (null when none), "checkedAt"}; "modelEfforts"
    // left out when absent.
    boost::json::value serialize() const;
    // The stored form back: an object (unknown keys skipped) or an array of the five values in
    // key order. None when a required value ("state", "detail", "checkedAt") is missing or any
    // value has the wrong type.
    static std::optional<ProfileCheck> read(const boost::json::value& value);
};

// What is checked, made by the caller from a profile.
struct CheckInput {
    std::string key;
    std::filesystem::path home;
    // The station's environment: the status commands get exactly this and the variables the
    // check adds.
    profiles::Env environment;
    AccessKind access = AccessKind::env;
    RuntimeKind runtime = RuntimeKind::claude;
    bool machine = false;
};

// What checks use of the station.
struct Checker {
    boost::asio::thread_pool& pool;
    claude_oauth::Renewals& renewals;
    origins::Origins origins;
    no_keychain::Keychain keychain;
    // A status command is killed after this long.
    std::chrono::milliseconds status_limit{20'000};
    // Where status commands run; each starts at once when there is none.
    Commands* commands = nullptr;
};

// Checks one profile. An error means the check itself could not be made.
boost::asio::awaitable<Result<ProfileCheck>> check(const Checker& checker, CheckInput input);

// The station's check of a profile (with its home directory): `check` with the station's own
// environment, an error becoming "failed" with "检查失败：" and the error's text.
boost::asio::awaitable<ProfileCheck> check_profile(const Checker& checker, const config::Profile& profile,
                                                   std::filesystem::path home);

// Runs a status command among `commands` (at once when there is none) with exactly `env`,
// standard input closed, output and error captured, in `cwd` when given; the command is killed
// after `limit` ("<program> <args> timed out").
boost::asio::awaitable<Result<spawn::Ran>> run_status(Commands* commands, std::string program,
                                                      std::vector<std::string> args, profiles::Env env,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<std::filesystem::path> cwd = std::nullopt);

// Sends a request of the profile check: the whole of it limited to 15 s, the transfer waiting on
// the caller's loop.
boost::asio::awaitable<Result<http_client::Response>> http(http_client::Request request);

// The `id` texts of the elements of `data` in a model list answer, in order; an error when the
// body is not JSON.
Result<std::vector<std::string>> model_ids(std::string_view body);

}  // namespace orvane::profile_check
