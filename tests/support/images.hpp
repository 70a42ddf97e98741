#pragma once
// Image files made for tests with the real encoders: PNG (libpng), JPEG (libjpeg-turbo, with an
// EXIF orientation when asked) and WebP (libwebp), from 8-bit RGBA pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // Every pixel of one colour.
    static Pixels filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a = 255);
    // Pixels that compress badly (a seeded noise), so that files are large for their size.
    static Pixels noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1, bool opaque = true);
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

std::string png_of(const Pixels& pixels);
// Alpha is dropped; `orientation` adds an EXIF block carrying it.
std::string jpeg_of(const Pixels& pixels, int quality = 90, std::optional<int> orientation = std::nullopt);
// Lossless.
std::string webp_of(const Pixels& pixels);

}  // namespace orvane::testing
