#include "hub/links.hpp"

#include <charconv>

#include "base/percent.hpp"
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

std::string read_link_segment(std::string_view text) {
    return percent::segment_decode(up_to_stop(text, " \"#')/>?|"));
}

std::optional<ChatLink> read_chat_link(std::string_view text) {
    ChatLink link;
    if (auto at = text.find("history="); at != std::string_view::npos) {
        link.key = percent::decode(up_to_stop(after(text, at, "history="), " #&)>|"));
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
