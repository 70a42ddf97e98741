#pragma once
// The values of a stored record's keys, for records that may have been written as an object or
// as an array of their values in key order. Include it in .cpp files only.
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orvane::json {

// From an object by name (unknown keys skipped, a missing one nullptr), or from an array of
// exactly as many values in key order. None for any other value.
template <std::size_t N>
std::optional<std::array<const boost::json::value*, N>> record_fields(const boost::json::value& v,
                                                                      const std::array<std::string_view, N>& keys) {
    std::array<const boost::json::value*, N> out{};
    if (const auto* o = v.if_object()) {
        for (std::size_t i = 0; i < N; ++i) out[i] = o->if_contains(keys[i]);
        return out;
    }
    if (const auto* a = v.if_array(); a && a->size() == N) {
        for (std::size_t i = 0; i < N; ++i) out[i] = &(*a)[i];
        return out;
    }
    return std::nullopt;
}

// A signed 64-bit integer; none for another type, a fraction or an unsigned value beyond the range.
inline std::optional<std::int64_t> whole_number(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

}  // namespace orvane::json
