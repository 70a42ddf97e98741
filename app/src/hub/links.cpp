#include "hub/links.hpp"

#include <charconv>

#include "admin/decode.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace {

// The text up to the first of the stop bytes or a white-space character.
std::string_view up_to_stop(std::string_view s, std::string_view stops) {
    for (std::size_t i = 0; i < s.size();) {
        if (stops.find(s[i]) != std::string_view::npos) return s.substr(0, i);
        std::size_t next = i;
        if (unicode::white_space(unicode::next(s, next))) return s.substr(0, i);
        i = next;
    }
    return s;
}

std::string_view after(std::string_view s, std::size_t at, std::string_view marker) {
    return s.substr(at + marker.size());
}

}  // namespace

std::string percent_encode_byte(unsigned char b) {
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-_.!~*'()").find(static_cast<char>(b)) != std::string_view::npos;
    if (kept) return std::string(1, static_cast<char>(b));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {'%', kDigits[b >> 4], kDigits[b & 15]};
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += percent_encode_byte(static_cast<unsigned char>(c));
    return out;
}

std::string read_link_segment(std::string_view text) {
    std::string segment;
    for (char c : up_to_stop(text, " \"#')/>?|")) segment += c == '+' ? std::string_view("%2B") : std::string_view(&c, 1);
    return admin::percent_decode(segment);
}

std::optional<ChatLink> read_chat_link(std::string_view text) {
    ChatLink link;
    if (auto at = text.find("history="); at != std::string_view::npos) {
        link.key = admin::percent_decode(up_to_stop(after(text, at, "history="), " #&)>|"));
        if (auto e = text.find("entry="); e != std::string_view::npos) {
            std::string_view rest = after(text, e, "entry=");
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
            if (ec == std::errc() && end != rest.data() && n <= kFurthestEntry) link.entry = n;
        }
    } else if (auto at = text.find("/chats/"); at != std::string_view::npos) {
        link.key = read_link_segment(after(text, at, "/chats/"));
    } else if (auto at = text.find("/o/"); at != std::string_view::npos) {
        // "/o/WORKSPACE/STATION/KEY…": the key is the third piece.
        std::string_view rest = after(text, at, "/o/");
        auto first = rest.find('/');
        if (first == std::string_view::npos) return std::nullopt;
        auto second = rest.find('/', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        link.key = read_link_segment(rest.substr(second + 1));
    } else {
        return std::nullopt;
    }
    if (link.key.empty()) return std::nullopt;
    return link;
}

}  // namespace orvane::hub
