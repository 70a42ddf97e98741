#pragma once
// The station's configuration: the checks that turn config.json's raw form (config/file.hpp) into
// what the station reads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/file.hpp"
#include "profiles.hpp"
#include "shapes.hpp"

namespace orvane::config {

// ---- the checked configuration

struct ConnectTeam {
    std::string id;
    std::string name;
};

struct ConnectBind {
    RuntimeKind runtime = RuntimeKind::claude;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> profile;
};

struct Connect {
    std::string id;
    std::string kind;
    std::string app_token;
    std::string bot_token;
    std::optional<std::string> app_id;
    std::optional<ConnectTeam> team;
    std::optional<std::string> bot_name;
    std::optional<std::string> bot_image;
    std::optional<Owner> created_by;
    ConnectBind bind;
    bool enabled = true;
    ConnectMode mode = ConnectMode::multi_session;
    bool require_mention = true;

    // The bot's name when it has one, else the id.
    const std::string& name() const;
};

struct Profile {
    std::string id;
    std::string name;
    AccessKind access = AccessKind::env;
    std::string key;  // secret
    std::vector<RuntimeKind> runtimes;
    RuntimeKind runtime = RuntimeKind::claude;
    std::filesystem::path home;
    std::optional<std::string> model;
    std::vector<std::string> models;
    // One environment per runtime of `runtimes`, under the runtime's name.
    std::map<std::string, profiles::Env, std::less<>> envs;
    profiles::Env own_env;
    bool machine = false;
    bool background_on_message = true;

    // A copy of the environment for the runtime; empty when the profile has none for it.
    profiles::Env env(RuntimeKind runtime) const;
    // Whether the profile offers the model: an exact entry, else an entry that is the same model.
    bool runs(std::string_view model) const;
};

struct Config {
    std::filesystem::path data_dir;
    std::vector<ConfigToken> slack_config_tokens;
    std::vector<SlackAppMade> slack_apps;
    std::filesystem::path agent_home;
    std::string http_host = "127.0.0.1";
    std::uint16_t http_port = 4750;
    bool http_port_given = false;
    std::vector<Connect> connects;
    std::vector<Profile> profiles;
    std::uint64_t warm_ms = 1'800'000;
    std::uint64_t auto_archive_ms = 86'400'000;
    std::uint32_t max_nudges = 2;
    std::uint32_t max_warm_claude = 4;
    bool error_reports = false;
    bool traces = false;
};

// Checks the raw configuration and fills in every default; the first failed check is the error.
Result<Config> parse_config(const RawConfig& raw, const std::filesystem::path& data_dir);

// Exactly "claude" or "codex".
std::optional<RuntimeKind> runtime_named(std::string_view name);

// A model list trimmed, without empty entries and repeats (the first kept), at most `most` long.
std::vector<std::string> tidy_models(std::span<const std::string> names, std::size_t most = SIZE_MAX);

// Ids of profiles and connects: non-empty, a-z or 0-9 first, then a-z, 0-9 or dashes.
bool valid_id(std::string_view id);

// The longest id an admin edit gives a new profile or connect. An id names a folder and is the
// start of every session key of its connect; the ids the station makes itself stay under it.
// Stored configurations are read as they are.
inline constexpr std::size_t kLongestId = 64;
// "{what} id is longer than 64 characters" for a longer id, checked before the id is echoed.
Status new_id_length(std::string_view what, std::string_view id);

}  // namespace orvane::config
