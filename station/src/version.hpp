#pragma once
#include <cstdint>
#include <string>

#include "handoff_file.hpp"

namespace orvane::station {

// The station's version text: from the BUILD file four levels above the running executable,
// "0.1.0" when there is none. Computed once per process.
const std::string& version_text();

// The version of the hand-over file this binary reads and writes.
inline constexpr std::uint32_t kHandoffVersion = handoff_file::kVersion;

}  // namespace orvane::station
