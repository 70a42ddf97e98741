#pragma once
// Links to chats and sessions: reading a chat's key back out of a link an agent was given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::hub {

// The furthest history entry a link can point at: far past any session's history, and small
// enough that the window around it is computed without overflow.
inline constexpr std::uint64_t kFurthestEntry = std::uint64_t{1} << 53;

struct ChatLink {
    std::string key;
    std::optional<std::uint64_t> entry;
    bool operator==(const ChatLink&) const = default;
};

// The chat named by a link in the text, in the first of these forms that the text holds:
// "history=KEY" (with "entry=N" anywhere giving the entry; a number past `kFurthestEntry`, which
// is past any history, gives none), "/chats/KEY", or "/o/W/S/KEY".
// Nothing when the text holds none of them or the chosen one names an empty key.
std::optional<ChatLink> read_chat_link(std::string_view text);
// A link segment up to the first blank, quote, "#", ")", "/", ">", "?", "|" or other white
// space, percent-decoded with "+" kept as "+".
std::string read_link_segment(std::string_view text);

}  // namespace orvane::hub
