#pragma once
// Decoding of percent-escaped texts in admin request targets and in links.
#include <string>
#include <string_view>

namespace orvane::admin {

// "%" and two hexadecimal digits become the byte they give, "+" a blank; a "%" without two
// digits after it stays. Decoded bytes are never decoded again, and bytes that are not valid
// UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace orvane::admin
