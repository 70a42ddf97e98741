#pragma once
// Update channels and the station's version, read from its release directory.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config.hpp"

namespace orvane::settings {
class Settings;
}

namespace orvane::updates {

enum class Channel { stable, beta };

// "stable" or "beta" after trimming white space (exact case); anything else is nothing.
std::optional<Channel> channel_from(std::string_view text);
std::string_view channel_name(Channel c);

// The CHANNEL file of the release directory, read through channel_from.
std::optional<Channel> release_channel(const std::filesystem::path& app);

// The configured channel when valid, else the release's, else stable.
Channel channel_of(const std::optional<std::string>& update_channel, const std::filesystem::path& app);
Channel channel_of(const config::RawConfig& raw, const std::filesystem::path& app);

// The configuration changes of the update settings: `updateChannel` and `autoUpdate`.
void set_channel(config::RawConfig& raw, Channel channel);
void set_auto(config::RawConfig& raw, bool on);

// Saves the channel in the configuration file through a settings holder of its own (used while
// no station runs); a failure to open or save the configuration is the error.
Status set_channel_in(const std::filesystem::path& config_path, const std::filesystem::path& data_dir, Channel channel);

// The update service: what the running station knows of its channel and self-update switch.
class Updates {
public:
    Updates(std::filesystem::path app, std::filesystem::path data_dir, std::shared_ptr<settings::Settings> settings);

    // The channel in force: the configuration's, else the release's, else stable.
    Channel channel() const;
    // Saves the channel when it differs from the one in force.
    Status keep_channel(Channel channel);
    // Whether the configuration switches self-update on.
    bool auto_update() const;

private:
    std::filesystem::path app_;
    std::filesystem::path data_dir_;
    std::shared_ptr<settings::Settings> settings_;
};

// The update state of one item (the station, Claude Code, Codex) as the admin page shows it.
struct SoftwareVersion {
    std::string id;    // "station", "claude" or "codex"
    std::string name;  // for people
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> latest;
    bool newer = false;
    bool downgrade = false;
    std::optional<Channel> channel;
    std::optional<bool> auto_update;
    bool updatable = false;
    std::optional<std::string> note;
    std::string state = "idle";  // "idle", "updating" or "failed"
    std::optional<std::string> progress;
    std::optional<std::int64_t> percent;  // 0 to 100
    std::optional<std::string> done;
    std::optional<std::string> message;
    std::optional<std::int64_t> checked_at;  // milliseconds since the epoch

    // {"id", "name", "installed", "version", "latest", "newer", "downgrade", "channel", "auto",
    // "updatable", "note", "state", "progress", "percent", "done", "message", "checkedAt"} in this
    // order; the optional ones left out when absent.
    boost::json::object serialize() const;
};

// "0.1." and the digits of the BUILD file in `dir` (trimmed); nothing when missing or not all digits.
std::optional<std::string> station_version(const std::filesystem::path& dir);

// The path's grandparent when it has one, else the path itself.
std::filesystem::path app_of(const std::filesystem::path& path);

}  // namespace orvane::updates
