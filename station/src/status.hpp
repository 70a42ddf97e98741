#pragma once
// The status report and the update-channel commands beside a station.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "server.hpp"
#include "updates/updates.hpp"

namespace orvane::station {

// The whole file as one JSON value; nothing when it cannot be read or is not JSON.
std::optional<boost::json::value> read_json_file(const std::filesystem::path& path);

// The report's lines, joined by newlines (no final newline).
std::string status_report(const std::filesystem::path& data_dir);

// Writes a small file through a temporary name of this process and a rename.
Status write_via_temp(const std::filesystem::path& path, std::string_view text);

// Asks the running station to change its update channel, or edits the configuration directly
// when no station answers requests on this data directory.
Status ask_channel_change(const std::filesystem::path& data_dir, const std::filesystem::path& config_path,
                          updates::Channel channel, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The running station's side: answers a pending run/channel-ask (on SIGHUP).
void answer_channel_ask(const std::filesystem::path& run_dir, server::App& app);

// The `channel` command: an optional channel name and the release directory; prints the channel.
Status channel_command(const std::filesystem::path& data_dir, const std::optional<std::string>& wanted,
                       const std::filesystem::path& app);

// The configuration file: ORVANE_CONFIG, TOVIK_CONFIG or config.json in the data directory.
std::filesystem::path config_path(const std::filesystem::path& data_dir);

}  // namespace orvane::station
