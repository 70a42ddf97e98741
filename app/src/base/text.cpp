#include "base/text.hpp"

namespace orvane::text {

namespace {

// Length of the white-space character starting at s[i] (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto rest = s.substr(i);
    // U+0085, U+00A0
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80") || rest.starts_with("\xE2\x81\x9F"))
        return 3;
    if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
        unsigned char t = static_cast<unsigned char>(rest[2]);
        if (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    return 0;
}

// Length of a white-space character ending at s[end-1] (0 when none).
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (space_at(s, end - n) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    // Most texts start and end with a printable ASCII character: nothing to cut.
    auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t n = space_before(s, e);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

std::string hex(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    auto* p = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace orvane::text
