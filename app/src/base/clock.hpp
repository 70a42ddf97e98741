#pragma once
// The wall clock as the station's records keep it, and the one timestamp form the station prints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::clock {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_ms();

// Milliseconds since the Unix epoch as "2023-11-14T22:13:20.123Z" (UTC, proleptic Gregorian
// calendar). Every 64-bit value has a text: a year beyond four digits is written in full, a
// negative one with its sign inside the width ("-001").
std::string iso(std::int64_t ms);
// The reverse, leniently: the six fields are read at their fixed byte positions whatever stands
// between them, an optional fraction after byte 19 gives the milliseconds (first three digits),
// anything after that (a Z, an offset) is ignored and the time is always UTC; fields out of
// their range carry over. Nothing when a field is missing or not a decimal integer.
std::optional<std::int64_t> parse_iso(std::string_view text);

}  // namespace orvane::clock
