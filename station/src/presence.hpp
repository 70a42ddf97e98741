#pragma once
// run/presence.json: whether the station is online at orvane cloud, as `status` shows it.
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::station {

// Writes {"online","at","error"} as one compact line and "\n" to <data>/run/presence.json, in
// place (a reader in another process may see a partial file, never a missing one). run/ is made
// when missing. A failed write is logged as "presence.json not written" and otherwise ignored.
void write_presence(const std::filesystem::path& data_dir, bool online, const std::optional<std::string>& error);

}  // namespace orvane::station
