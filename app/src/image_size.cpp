#include "image_size.hpp"

#include <vector>
#include <cstring>

#include "base/posix.hpp"

namespace orvane::image_size {

namespace {

constexpr std::size_t kHead = 65'536;

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

bool at(std::span<const unsigned char> b, std::size_t offset, const char* text) {
    std::size_t n = std::strlen(text);
    return b.size() >= offset + n && std::memcmp(b.data() + offset, text, n) == 0;
}

std::optional<Size> sized(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return Size{width, height};
}

std::optional<Size> webp(std::span<const unsigned char> b) {
    const unsigned char* p = b.data();
    switch (p[15]) {
        case ' ': return sized(le16(p + 26) & 0x3FFF, le16(p + 28) & 0x3FFF);
        case 'L': {
            std::uint32_t bits = le32(p + 21);
            return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
        }
        case 'X': return sized(le24(p + 24) + 1, le24(p + 27) + 1);
        default: return std::nullopt;
    }
}

std::optional<Size> jpeg(std::span<const unsigned char> b) {
    const unsigned char* p = b.data();
    const std::size_t n = b.size();
    for (std::size_t i = 2; i + 9 < n;) {
        if (p[i] != 0xFF) {
            ++i;
            continue;
        }
        const unsigned char m = p[i + 1];
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            i += 2;
            continue;
        }
        // Start of frame: every C0 to CF marker but DHT (C4), JPG (C8) and DAC (CC).
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return sized(be16(p + i + 7), be16(p + i + 5));
        i += 2 + be16(p + i + 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Size> size_of(std::span<const unsigned char> b) {
    const std::size_t n = b.size();
    if (n < 4) return std::nullopt;
    const unsigned char* p = b.data();
    if (n >= 24 && p[0] == 0x89 && p[1] == 0x50 && p[2] == 0x4E && p[3] == 0x47 && at(b, 12, "IHDR"))
        return sized(be32(p + 16), be32(p + 20));
    if (n >= 10 && at(b, 0, "GIF")) return sized(le16(p + 6), le16(p + 8));
    if (n >= 30 && at(b, 0, "RIFF") && at(b, 8, "WEBP") && at(b, 12, "VP8")) return webp(b);
    if (n >= 12 && p[0] == 0xFF && p[1] == 0xD8) return jpeg(b);
    return std::nullopt;
}

std::optional<Size> image_size(const std::filesystem::path& path) {
    auto fd = posix::open(path, O_RDONLY);
    if (!fd) return std::nullopt;
    std::vector<unsigned char> head(kHead);
    auto got = posix::read_at(fd->get(), head.data(), head.size(), 0);
    if (!got) return std::nullopt;
    return size_of(std::span(head.data(), *got));
}

}  // namespace orvane::image_size
