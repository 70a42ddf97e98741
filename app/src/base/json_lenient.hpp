#pragma once
// Lenient reading of JSON that peers send (agent tools' streams, app-server replies, admin
// requests, the cloud's record): a missing key, a value of another type or no value at all counts
// as absent, and nothing fails. Records whose shape is ours are read strictly instead (base/json.hpp).
// Include it in .cpp files only.
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orvane::json::lenient {

// The member under `key` of an object value; none for another kind of value or no value.
inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    const auto* o = v ? v->if_object() : nullptr;
    return o ? o->if_contains(key) : nullptr;
}
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) { return member(&v, key); }

// The text of a string value; the empty text for anything else.
inline std::string_view text_of(const boost::json::value* v) {
    if (v && v->is_string()) return v->get_string();
    return {};
}

inline const boost::json::object* object_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v ? v->if_object() : nullptr;
}

inline std::optional<std::string_view> string_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

// A signed 64-bit integer; nothing for another type, a fraction or an unsigned value beyond the range.
inline std::optional<std::int64_t> int_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

// An integer of zero or more; nothing for another type, a fraction or a negative value.
inline std::optional<std::uint64_t> unsigned_at(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace orvane::json::lenient
