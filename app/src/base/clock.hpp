#pragma once
// The wall clock as the station's records keep it.
#include <cstdint>

namespace orvane::clock {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_ms();

}  // namespace orvane::clock
