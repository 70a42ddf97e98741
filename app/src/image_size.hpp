#pragma once
// The pixel size of an image file, told from its first bytes (PNG, GIF, WebP, JPEG).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace orvane::image_size {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// Reads at most the first 64 KiB of the file once; none when it cannot be read or is no image
// of a known format.
std::optional<Size> image_size(const std::filesystem::path& path);

// From the leading bytes of a file; none for an unknown format, a header cut short, or a width
// or height of 0.
std::optional<Size> size_of(std::span<const unsigned char> bytes);

}  // namespace orvane::image_size
