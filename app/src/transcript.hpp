#pragma once
// Time stamps in ISO 8601 form with milliseconds and Z.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::transcript {

// Milliseconds since the Unix epoch as "2026-01-02T03:04:05.000Z".
std::string iso(std::int64_t ms);
// The reverse; nothing when the text is not of that form.
std::optional<std::int64_t> parse_iso(std::string_view text);

}  // namespace orvane::transcript
