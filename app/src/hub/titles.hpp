#pragma once
// Automatic chat titles that agents propose: how a proposal is cleaned, and what the title rules
// answer. The hub applies a title at once, or holds it until nobody is reading the chat
// (`Hub::name_chat`, `Hub::title_later`).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::hub {

// A title has at most this many characters.
inline constexpr std::size_t kTitleChars = 30;
// A chat counts as being read while its last read lies at most this far in the past.
inline constexpr std::int64_t kReadingMs = 179'999;
// How often a held title checks whether the chat was left.
inline constexpr std::chrono::milliseconds kTitleCheck{60'000};
// An automatic title may be replaced while it was replaced fewer times than this.
inline constexpr std::int64_t kTitleChanges = 2;
// People must have written more than this many messages since the title for a replacement.
inline constexpr std::int64_t kTitleMessages = 4;

// The proposal as a title: white-space runs as single blanks, full stops ("." and "。") at the end
// removed, at most `kTitleChars` characters, trimmed. Empty when nothing is left.
std::string clean_title(std::string_view text);

// What the title rules say of a cleaned title.
struct Retitle {
    enum class Kind : std::uint8_t { change, nothing, refuse };
    Kind kind = Kind::nothing;
    // Why not, for `refuse`.
    std::string reason;
};

}  // namespace orvane::hub
