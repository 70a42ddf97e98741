#include "base/percent.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace orvane::percent {

namespace {

// `plus` is what a "+" becomes.
std::string decode_with(std::string_view text, char plus) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && text::hex_digit(text[i + 1]) >= 0 && text::hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(text::hex_digit(text[i + 1]) * 16 + text::hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += c == '+' ? plus : c;
        }
    }
    return utf8::lossy(bytes);
}

constexpr char kDigits[] = "0123456789ABCDEF";

// Every byte but ASCII letters, digits and the `marks` as its escape.
std::string encode_keeping(std::string_view text, std::string_view marks) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          marks.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

constexpr std::string_view kComponentMarks = "-_.!~*'()";

}  // namespace

std::string decode(std::string_view text) { return decode_with(text, ' '); }

std::string segment_decode(std::string_view segment) { return decode_with(segment, '+'); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(decode(name), decode(value));
    }
    return out;
}

std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!piece.empty()) out.push_back(segment_decode(piece));
    }
    return out;
}

std::string encode_component(std::string_view text) { return encode_keeping(text, kComponentMarks); }

std::string encode_byte(unsigned char byte) {
    const char c = static_cast<char>(byte);
    return encode_keeping(std::string_view(&c, 1), kComponentMarks);
}

std::string encode_unreserved(std::string_view text) { return encode_keeping(text, "-._~"); }

}  // namespace orvane::percent
