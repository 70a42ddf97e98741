#include "images.hpp"

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <random>
#include <stdexcept>

namespace orvane::testing {

Pixels Pixels::filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                      std::uint8_t a) {
    Pixels p{width, height, {}};
    p.rgba.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
    return p;
}

Pixels Pixels::noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool opaque) {
    Pixels p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        p.rgba[i] = (i % 4 == 3 && opaque) ? 255 : static_cast<std::uint8_t>(random());
    return p;
}

std::string png_of(const Pixels& pixels) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = pixels.width;
    png.height = pixels.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels.rgba.data(), 0, nullptr))
        throw std::runtime_error("png encoding failed");
    out.resize(size);
    return out;
}

std::string jpeg_of(const Pixels& pixels, int quality, std::optional<int> orientation) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = pixels.width;
    info.image_height = pixels.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    if (orientation) {
        // "Exif\0\0", a little-endian TIFF header, IFD0 with the one orientation entry.
        const unsigned char o = static_cast<unsigned char>(*orientation);
        const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                      0x12, 0x01, 3, 0, 1, 0, 0, 0, o, 0, 0, 0, 0, 0, 0, 0};
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
    }
    const std::size_t stride = std::size_t(pixels.width) * 4;
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(pixels.rgba.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::string webp_of(const Pixels& pixels) {
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(pixels.rgba.data(), static_cast<int>(pixels.width),
                                                    static_cast<int>(pixels.height),
                                                    static_cast<int>(pixels.width * 4), &out);
    if (size == 0) throw std::runtime_error("webp encoding failed");
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

}  // namespace orvane::testing
