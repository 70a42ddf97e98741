#pragma once
// Bytes from the system's random source.
#include <cstddef>

#include "base/error.hpp"

namespace orvane {

// Fills the buffer from getrandom(2); an error when the source fails (never a partly filled buffer).
Status random_bytes(void* out, std::size_t size);

}  // namespace orvane
