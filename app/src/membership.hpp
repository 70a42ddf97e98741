#pragma once
// The station's workspace membership as the application reads it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/watch.hpp"

namespace orvane::membership {

struct MeshStatus {
    std::string state = "off";  // "running", "removed" or "off"
    std::optional<std::string> origin;
    std::optional<std::string> station;
    std::optional<std::string> workspace;  // the workspace's display name
    std::optional<std::string> workspaceId;
    std::optional<std::string> name;
    std::optional<std::uint64_t> removedAt;
};

// The membership source: its status read afresh, and a receiver woken on each change.
class Mesh {
public:
    virtual ~Mesh() = default;
    virtual MeshStatus status() const = 0;
    virtual watch::Receiver<std::uint64_t> changes() const = 0;
};

}  // namespace orvane::membership
