#pragma once
// The run directory: the run lock and run/station.json.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/posix.hpp"

namespace orvane::station {

inline constexpr std::string_view kDataDirLocked = "DataDirLocked";

// Opens (creating) run/station.lock and takes its exclusive lock without waiting. The lock lasts
// while the returned descriptor stays open. Another holder gives an error of kind DataDirLocked.
Result<posix::UniqueFd> lock_data_dir(const std::filesystem::path& lock_path);

// The run lock this process already holds through a descriptor inherited across exec from its
// previous image (found by the lock file's identity), marked close-on-exec again; none otherwise.
std::optional<posix::UniqueFd> inherited_lock(const std::filesystem::path& lock_path);

// Writes run/station.json in place; a failure is logged.
void write_station_json(const std::filesystem::path& run_dir, std::int64_t started_at_ms);

// Whether config.json in the data directory switches traces on (telemetry.traces == true).
bool traces_enabled(const std::filesystem::path& data_dir);

}  // namespace orvane::station
