#pragma once
// The workspace membership record mesh/cloud.json, as the station side reads it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::station {

// What the loopback port shows: read afresh per request, no member required.
struct MembershipView {
    std::string origin;
    std::string workspace;
    std::string workspace_name;
    std::string station;
    std::optional<std::uint64_t> removed_at;
};

// Nothing when mesh/cloud.json cannot be read or is not JSON.
std::optional<MembershipView> membership_view(const std::filesystem::path& data_dir);

}  // namespace orvane::station
