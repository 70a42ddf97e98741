#include "model.hpp"

#include <vector>

#include "unicode.hpp"

namespace orvane::model {

namespace {

// One decoded character; `invalid` bytes are carried through as they are.
struct Char {
    char32_t cp;
    bool invalid;
};

std::vector<Char> decode(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = n != 0 && i + n <= s.size();
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; ok && k < n; ++k) {
            if (!unicode::continuation(b(i + k))) ok = false;
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        if (!ok) {
            out.push_back({c, true});
            ++i;
            continue;
        }
        out.push_back({cp, false});
        i += n;
    }
    return out;
}

void encode(std::string& out, Char ch) {
    if (ch.invalid) out += static_cast<char>(ch.cp);
    else unicode::append_utf8(out, ch.cp);
}

// Unicode White_Space.
bool white_space(Char ch) {
    if (ch.invalid) return false;
    char32_t c = ch.cp;
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_lower(std::string& out, Char ch) {
    if (ch.invalid) encode(out, ch);
    else unicode::append_lower(out, ch.cp);
}

bool ascii_digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ascii_letters(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// "-v" followed by digits, a colon and digits up to the end.
bool version_pin(std::string_view tail) {
    auto colon = tail.find(':');
    if (colon == std::string_view::npos) return false;
    auto all_digits = [](std::string_view s) { return !s.empty() && ascii_digits(s, s.size()); };
    return all_digits(tail.substr(0, colon)) && all_digits(tail.substr(colon + 1));
}

}  // namespace

std::string key(std::string_view name) {
    auto chars = decode(name);
    std::size_t b = 0, e = chars.size();
    while (b < e && white_space(chars[b])) ++b;
    while (e > b && white_space(chars[e - 1])) --e;
    std::string lower;
    lower.reserve(name.size());
    for (std::size_t i = b; i < e; ++i) append_lower(lower, chars[i]);

    std::string_view text = lower, suffix;
    if (auto bracket = text.find('['); bracket != std::string_view::npos) {
        suffix = text.substr(bracket);
        text = text.substr(0, bracket);
    }
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
    if (auto at = text.find('@'); at != std::string_view::npos) text = text.substr(0, at);
    for (;;) {
        auto dot = text.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size() || !ascii_letters(text.substr(0, dot)))
            break;
        text = text.substr(dot + 1);
    }
    if (auto pin = text.rfind("-v"); pin != std::string_view::npos && version_pin(text.substr(pin + 2)))
        text = text.substr(0, pin);

    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    std::size_t n = parts.size();
    if (n >= 2 && ascii_digits(parts[n - 1], 8)) {
        text = text.substr(0, text.size() - parts[n - 1].size() - 1);
    } else if (n >= 4 && ascii_digits(parts[n - 3], 4) && ascii_digits(parts[n - 2], 2) && ascii_digits(parts[n - 1], 2)) {
        text = text.substr(0, text.size() - 11);
    }
    std::string out(text);
    out += suffix;
    return out;
}

bool same(std::string_view a, std::string_view b) { return a == b || key(a) == key(b); }

}  // namespace orvane::model
