#pragma once
// Bytes from the system's random source.
#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace orvane::random {

// Fills the buffer from getrandom(2); an error when the source fails (never a partly filled buffer).
Status bytes(void* out, std::size_t size);

// `size` random bytes as lower-case hexadecimal digits: ids and names that must not collide.
Result<std::string> hex(std::size_t size);
// `size` random bytes in URL-safe base64 without padding: the form of bearer tokens.
Result<std::string> token(std::size_t size);

}  // namespace orvane::random
