#pragma once
// How much disk a session's directory takes, and which directories in it are build output that
// can be rebuilt (installed packages, compiler output, caches). The walk uses blocking
// file-system calls: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::footprint {

struct Measurement {
    // The rebuildable directories below the top, in the order the walk met them, with their sizes.
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> rebuildable;
    // Allocated bytes of the whole tree; hard-linked entries count once, symbolic links are not
    // followed.
    std::uint64_t total = 0;
};

// Whether a directory at `path` is build output that can be rebuilt, by its name and, for some
// names, what its parent directory holds.
bool rebuildable(const std::filesystem::path& path);

// Never fails: unreadable paths count 0, unlistable directories their own blocks.
Measurement measure_room(const std::filesystem::path& path);

// The session directory of a workspace: the parent of a path ending in "workspace" that lies
// under `<root>/sessions`; none for any other path.
std::optional<std::filesystem::path> room_of(const std::filesystem::path& root, const std::filesystem::path& workspace);

}  // namespace orvane::footprint
