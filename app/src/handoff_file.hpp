#pragma once
// The hand-over file run/handoff.json: what a station hands to the next binary it replaces itself
// with (the listening sockets' descriptors, the runtime processes and the sessions), written once
// before the exec and read once, then removed, by the next binary at its start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "hub/handed.hpp"

namespace orvane::handoff_file {

// The version of the file this binary writes and takes up.
inline constexpr std::uint32_t kVersion = 1;

// The application's part.
struct HandedApp {
    // The application door's listening socket, kept open across exec; none when it was not kept.
    std::optional<std::int32_t> mcp;
    hub::HandedHub hub;

    // The process groups of the runtime processes handed over, in the order they stand in the
    // hub's record (drivers before sessions), duplicates kept.
    std::vector<std::int64_t> pgids() const;
};

// The whole file. Descriptor numbers are plain numbers: the records neither open nor close them.
struct Handoff {
    std::uint32_t version = kVersion;
    // The loopback port's listening socket; none when it was not kept.
    std::optional<std::int32_t> admin;
    HandedApp app;
};

// One line of compact JSON, no line end: {"version":…,"admin":…,"app":{"mcp":…,"hub":{…}}}.
std::string render_handoff(const Handoff& handoff);
// The record of a text: objects (unknown keys skipped, a doubled key or a wrong type refused) or
// arrays of the values in field order; only white space may follow.
Result<Handoff> parse_handoff(std::string_view text);

// Writes <data>/run/handoff.json owner-only and atomically; answers its path.
Result<std::filesystem::path> write_handoff(const std::filesystem::path& data, const Handoff& handoff);

// Reads the file at `path` and removes it whatever it held. Nothing (with a warning) when it
// cannot be read or is of another version; "taking over from the previous binary" otherwise.
std::optional<Handoff> read_handoff(const std::filesystem::path& path);

}  // namespace orvane::handoff_file
