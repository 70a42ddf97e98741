#pragma once
// Small text helpers shared across modules.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// Removes Unicode white space (unicode::white_space) at both ends.
std::string_view trim(std::string_view s);
// Removes white space at the start only.
std::string_view trim_start(std::string_view s);
// The text split at runs of white space and joined with single blanks: none at either end.
std::string squash_space(std::string_view s);
// Lower-case hexadecimal of bytes.
std::string hex(const void* data, std::size_t size);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c);
// The names of a slash-separated path, empty names (doubled or trailing slashes) left out.
std::vector<std::string_view> path_names(std::string_view path);
// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// A limit as log lines give it: "10s" when it is whole seconds, else "250ms".
std::string duration_text(std::chrono::milliseconds d);

// At most `max` characters (not bytes) of UTF-8 text; a longer text gives its first `max` and
// "… (N more characters)".
std::string clip(std::string_view text, std::size_t max);

// How much of a value it was given an error repeats: enough to tell which value it was, while a
// huge one (a 10 MB argument) does not come back whole to whoever sent it.
inline constexpr std::size_t kEchoChars = 300;
// A given value as an error repeats it: `clip` at kEchoChars.
std::string echo(std::string_view value);

}  // namespace orvane::text
