#pragma once
// Not changes of the database schema: notes to agents.
// How the station's way of working changed since a session began: a numbered table of change
// notes, and the notice that tells an agent the ones it was not told yet.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::migrations {

// The number of the last change note; new sessions are stored as told this many.
inline constexpr std::int64_t kNotes = 8;

// The notes numbered above `told`, with where the whole instructions are; empty when none is left.
std::string untold(std::int64_t told, std::string_view instructions_file);

}  // namespace orvane::migrations
