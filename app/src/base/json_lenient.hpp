#pragma once
// Lenient reading of JSON that peers send (agent tools' streams, app-server replies, admin
// requests, the cloud's record): a missing key, a value of another type or no value at all counts
// as absent, and nothing fails. Records whose shape is ours are read strictly instead (base/json.hpp).
// Include it in .cpp files only.
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvane::json::lenient {

// The member under `key` of an object value; none for another kind of value or no value.
inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    const auto* o = v ? v->if_object() : nullptr;
    return o ? o->if_contains(key) : nullptr;
}
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) { return member(&v, key); }
// The same, with a null value standing for a missing one, for reading down a path of members.
inline const boost::json::value& member_or_null(const boost::json::value& v, std::string_view key) {
    static const boost::json::value null;
    const auto* m = member(v, key);
    return m ? *m : null;
}

// The text of a string value; the empty text for anything else.
inline std::string_view text_of(const boost::json::value* v) {
    if (v && v->is_string()) return v->get_string();
    return {};
}

// The text of a string value, copied; none for anything else.
inline std::optional<std::string> owned_text(const boost::json::value* v) {
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

// A value as text for people: a string as it is, the empty text for no value or null, any other
// value in compact JSON.
inline std::string text_or_json(const boost::json::value* v) {
    if (!v || v->is_null()) return {};
    if (v->is_string()) return std::string(v->get_string());
    return write(*v);
}

// The value under a chain of keys (`at_path(v, "user", "profile")`); none as soon as one is missing.
template <class... Keys>
const boost::json::value* at_path(const boost::json::value& v, Keys... keys) {
    const boost::json::value* at = &v;
    ((at = member(at, std::string_view(keys))), ...);
    return at;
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

// A string with at least one character.
inline std::optional<std::string_view> filled_string_at(const boost::json::object& o, std::string_view key) {
    auto s = string_at(o, key);
    return s && !s->empty() ? s : std::nullopt;
}

inline bool string_is(const boost::json::object& o, std::string_view key, std::string_view want) {
    auto s = string_at(o, key);
    return s && *s == want;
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

// ---- Members of any value (a value that is no object has none)

// The text of a string member; none also when there is no value.
inline std::optional<std::string_view> text_at(const boost::json::value* v, std::string_view key) {
    const auto* m = member(v, key);
    if (m && m->is_string()) return std::string_view(m->get_string());
    return std::nullopt;
}
inline std::optional<std::string_view> text_at(const boost::json::value& v, std::string_view key) {
    return text_at(&v, key);
}

// The text of a string member with at least one character.
inline std::optional<std::string_view> filled_text_at(const boost::json::value* v, std::string_view key) {
    auto t = text_at(v, key);
    return t && !t->empty() ? t : std::nullopt;
}

inline std::optional<std::string> owned_text_at(const boost::json::value& v, std::string_view key) {
    return owned_text(member(v, key));
}

// The member is the string `want`.
inline bool text_is(const boost::json::value& v, std::string_view key, std::string_view want) {
    auto t = text_at(v, key);
    return t && *t == want;
}

// The member is the boolean true.
inline bool true_at(const boost::json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m && m->is_bool() && m->get_bool();
}

// An integer of zero or more that fits 64 signed bits, at most `most`; 0 for anything else
// (absent, another type, a fraction, a negative value or one beyond 64 signed bits). Made for
// counts that outside files write, so that sums of many of them stay far from overflowing.
inline std::int64_t count_at(const boost::json::value& v, std::string_view key, std::int64_t most) {
    const auto* m = member(v, key);
    if (!m) return 0;
    std::int64_t n = 0;
    if (m->is_int64()) n = m->get_int64();
    else if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        n = static_cast<std::int64_t>(m->get_uint64());
    if (n < 0) return 0;
    return n < most ? n : most;
}

}  // namespace orvane::json::lenient
