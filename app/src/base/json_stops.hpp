#pragma once
// The scan for the bytes a JSON string cannot hold as they are, eight at a time: the reader's
// string scan and the writer's escaping share it. Only base/json.cpp and base/json_write.cpp
// include this.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Marks (in the high bit of each byte) the bytes that a JSON string cannot hold as they are:
// the quotation mark, the reverse solidus and control characters; with `non_ascii` every byte
// of 0x80 and above too. The lowest mark is exact; marks above it may be spurious.
inline std::uint64_t stops(std::uint64_t w, bool non_ascii) {
    auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    std::uint64_t m = zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
    return non_ascii ? m | (w & kHighs) : m;
}

// The position of the first stop (see above) at or after `i`, or `n`.
inline std::size_t next_stop(const char* p, std::size_t i, std::size_t n, bool non_ascii) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (std::uint64_t m = stops(w, non_ascii)) return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
        }
    }
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\' || (non_ascii && c >= 0x80)) return i;
    }
    return n;
}

}  // namespace orvane::json::detail
