#include "base/text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "unicode.hpp"

namespace orvane::text {

namespace {

// Length of the white-space character starting at s[i] (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
    std::size_t at = i;
    char32_t cp = unicode::next(s, at);
    // An invalid byte decodes as U+FFFD, which is no white space.
    return unicode::white_space(cp) ? at - i : 0;
}

// Length of the white-space character ending at s[end-1] (0 when none).
std::size_t space_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    // Back over continuation bytes to the lead byte of the last character (at most three).
    while (start > 0 && end - start < 4 && unicode::continuation(static_cast<unsigned char>(s[start]))) --start;
    return space_at(s, start) == end - start ? end - start : 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    // Most texts start and end with a printable ASCII character: nothing to cut.
    auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    s = trim_start(s);
    std::size_t e = s.size();
    while (e > 0) {
        std::size_t n = space_before(s, e);
        if (!n) break;
        e -= n;
    }
    return s.substr(0, e);
}

std::string_view trim_start(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    return s.substr(b);
}

std::string squash_space(std::string_view s) {
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        char32_t c = unicode::next(s, i);
        if (unicode::white_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(s.substr(at, i - at));
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

std::vector<std::string_view> path_names(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string clip(std::string_view text, std::size_t max) {
    std::string_view head = utf8::first_chars(text, max);
    if (head.size() == text.size()) return std::string(text);
    return fmt::format("{}… ({} more characters)", head, utf8::count_chars(text.substr(head.size())));
}

std::string echo(std::string_view value) { return clip(value, kEchoChars); }

}  // namespace orvane::text
