#pragma once
// How the values of a transcript line read as text in a timeline step: cut to a size people read,
// JSON shown indented, a message's content as its words.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace orvane::runtime {

// At most 4,000 characters; a longer text becomes its first 4,000 and "\n… (N more characters)".
std::string clip(std::string_view text);
// Indented JSON, two spaces a level, keys in the value's order.
std::string pretty(const boost::json::value& v);
// `clip(pretty(v))`, with no more of the pretty form written than is kept.
std::string clip_pretty(const boost::json::value& v);
// A JSON text as it is; an array as its items' texts joined by "\n" (an item's "text" when it is
// a JSON text, its other "text" value as compact JSON, the item itself read this way when it has
// no "text"); any other value as `pretty`.
std::string text_of(const boost::json::value& v);
// Tool chatter rather than a person's words: empty after trimming, or opening with a command,
// system reminder, memory or caveat wrapper, or the continuation preamble.
bool is_noise(std::string_view text);

}  // namespace orvane::runtime
