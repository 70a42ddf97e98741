#pragma once
// Small text helpers shared across modules.
#include <string>
#include <string_view>

namespace orvane::text {

// Removes ASCII and Unicode white space at both ends (as a Rust-style trim would).
std::string_view trim(std::string_view s);
// Lower-case hexadecimal of bytes.
std::string hex(const void* data, std::size_t size);

}  // namespace orvane::text
