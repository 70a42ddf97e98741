#pragma once
// Random identifiers for sessions, turns and requests.
#include <string>

namespace orvane::runtime {

// A version-4 UUID from the system's random source, in lower-case 8-4-4-4-12 form. When the random
// source fails the process stops: equal ids would mix up turns and sessions.
std::string uuid();

}  // namespace orvane::runtime
