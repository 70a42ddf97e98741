#pragma once
// Decoding of percent-escaped texts in admin request targets and in links.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::admin {

// "%" and two hexadecimal digits become the byte they give, "+" a blank; a "%" without two
// digits after it stays. Decoded bytes are never decoded again, and bytes that are not valid
// UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// One path segment: as percent_decode, except that "+" stays a plus sign.
std::string segment_decode(std::string_view segment);

// The pairs of a query (the text after "?"): split at "&" with empty pieces skipped, each piece
// at its first "=" (no "=": the empty value), name and value percent-decoded; in query order,
// repeated names kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// A path's pieces between "/", empty ones dropped, each decoded with segment_decode.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace orvane::admin
