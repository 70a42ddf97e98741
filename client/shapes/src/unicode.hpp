#pragma once
// Characters one at a time: decoding and encoding a UTF-8 sequence, Unicode lower-casing and the
// tests for white space, letters and digits. (Whole texts - checking, repairing, counting and
// cutting - are base/utf8.hpp's, built on these.) Lower-casing and letters use the C library's Unicode tables (the C.UTF-8
// locale) whatever the process's locale is; white space and decimal digits use tables of ours,
// since the C library counts neither no-break spaces as space nor digits of other scripts as
// digits.
#include <string>
#include <string_view>

namespace orvane::unicode {

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Appends the code point lower-cased; capital I with dot above gives "i" and a combining dot,
// as full lower-casing has it.
void append_lower(std::string& out, char32_t cp);
// Appends the code point upper-cased, which may give more than one character ("ß" gives "SS").
void append_upper(std::string& out, char32_t cp);
// The text lower-cased; bytes that start no valid sequence are copied as they are.
std::string lower(std::string_view s);
// The text upper-cased the same way.
std::string upper(std::string_view s);
// Whether the byte continues a UTF-8 sequence rather than starting one (10xxxxxx).
inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
std::size_t valid_length(std::string_view s, std::size_t i);
// The code point of the valid sequence at s[i], moving i past it; a byte that starts no valid
// sequence gives U+FFFD and moves i by one.
char32_t next(std::string_view s, std::size_t& i);
// A letter or a digit in the Unicode sense.
bool alphanumeric(char32_t cp);
// A decimal digit of any script (general category Nd).
bool digit(char32_t cp);
// A letter in the Unicode sense: a letter or digit that is not a decimal digit.
bool letter(char32_t cp);
// Unicode white space (the White_Space property: ASCII blanks and line breaks, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool white_space(char32_t cp);
// Unicode's control characters (general category Cc): C0, DEL and C1.
inline bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace orvane::unicode
