#pragma once
// Percent-escapes: decoding them in admin request targets and in links, and the two sets of
// characters that links and URLs keep unescaped.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::percent {

// "%" and two hexadecimal digits become the byte they give, "+" a blank; a "%" without two
// digits after it stays. Decoded bytes are never decoded again, and bytes that are not valid
// UTF-8 become U+FFFD.
std::string decode(std::string_view text);

// One path segment: as decode, except that "+" stays a plus sign.
std::string segment_decode(std::string_view segment);

// The pairs of a query (the text after "?"): split at "&" with empty pieces skipped, each piece
// at its first "=" (no "=": the empty value), name and value decoded; in query order,
// repeated names kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// A path's pieces between "/", empty ones dropped, each decoded with segment_decode.
std::vector<std::string> path_segments(std::string_view path);

// One segment of a link path: ASCII letters, digits and - _ . ! ~ * ' ( ) stay, every other
// byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits. The application's
// links to sessions, files and services encode their last segment with it.
std::string encode_component(std::string_view text);
// One byte: itself when it stays, else its escape.
std::string encode_byte(unsigned char byte);
// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string encode_unreserved(std::string_view text);

}  // namespace orvane::percent
