#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", padded with "="), and the URL-safe
// alphabet ("-" and "_", no padding) that web tokens use.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::base64 {

std::string encode(std::string_view bytes);
// URL-safe, without padding.
std::string encode_url(std::string_view bytes);
// Nothing when the text is not canonical padded base64.
std::optional<std::string> decode(std::string_view text);
// Nothing when the text is not URL-safe base64 without padding.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace orvane::base64
