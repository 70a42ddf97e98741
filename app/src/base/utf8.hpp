#pragma once
// UTF-8 texts as a whole: checks, lossy conversion (invalid bytes become U+FFFD), counting and
// cutting at a character boundary. One character's sequence is unicode.hpp's (valid_length, next).
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::utf8 {

bool valid(std::string_view s);
// The length of the leading run of ASCII bytes.
std::size_t ascii_prefix(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);
// Length of the sequence a lead byte starts (1 for ASCII and for bytes that start none).
std::size_t sequence_length(unsigned char lead);

// The number of characters of valid UTF-8 text.
std::size_t count_chars(std::string_view s);
// The first `count` characters of valid UTF-8 text (all of it when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t count);
// At most `max_bytes` bytes from the front, cut back to the start of a character.
std::string_view first_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace orvane::utf8
