#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "unicode.hpp"

namespace orvane::utf8 {

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

std::size_t ascii_prefix(std::string_view s) {
    const std::size_t size = s.size();
    std::size_t i = 0;
    // 32 bytes at a time while they are all ASCII: most text the station reads is.
    while (i + 32 <= size) {
        std::uint64_t w[4];
        std::memcpy(w, s.data() + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
        i += 32;
    }
    while (i < size && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

bool valid(std::string_view s) {
    for (std::size_t i = ascii_prefix(s); i < s.size(); i += ascii_prefix(s.substr(i))) {
        std::size_t n = unicode::valid_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = unicode::valid_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !unicode::continuation(static_cast<unsigned char>(c));
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
    if (count >= s.size()) return s;  // never more characters than bytes
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if (unicode::continuation(static_cast<unsigned char>(s[i]))) continue;
        if (seen++ == count) break;
    }
    return s.substr(0, i);
}

std::string_view first_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t cut = max_bytes;
    while (cut > 0 && unicode::continuation(static_cast<unsigned char>(s[cut]))) --cut;
    return s.substr(0, cut);
}

}  // namespace orvane::utf8
