#pragma once
// Small readers of typed values on the strict JSON reader, for records read key by key by hand
// (the hand-over records, whose array form may leave optional values off the end, and the chat
// files). Records described by a table read through base/json_record.hpp instead.
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace orvane::json::by_hand {

inline Result<std::string> string(Reader& r) {
    auto s = r.read_string();
    if (!s) return fail(std::move(s.error()));
    return std::string(*s);
}
inline Result<bool> boolean(Reader& r) { return r.read_bool(); }
inline Result<std::int64_t> i64(Reader& r) { return r.read_int64(); }
inline Result<double> number(Reader& r) { return r.read_double(); }
inline Result<std::uint16_t> u16(Reader& r) {
    auto v = r.read_unsigned(UINT16_MAX, "u16");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint16_t>(*v);
}
inline Result<std::uint32_t> u32(Reader& r) {
    auto v = r.read_unsigned(UINT32_MAX, "u32");
    if (!v) return fail(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}
inline Result<std::uint64_t> u64(Reader& r) { return r.read_unsigned(UINT64_MAX, "u64"); }
inline Result<boost::json::value> any(Reader& r) { return r.read_value(); }

// A value that must be there and may not be null.
template <class T, class F>
Status into(Reader& r, T& out, F read) {
    auto v = read(r);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// An optional value: null means absent, like a missing key.
template <class T, class F>
Status opt(Reader& r, std::optional<T>& out, F read) {
    auto null = r.skip_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    auto v = read(r);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
}

template <class F>
auto list_of(F read) {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    return [read](Reader& r) -> Result<std::vector<T>> {
        std::vector<T> out;
        if (auto s = r.begin_array(); !s) return fail(std::move(s.error()));
        for (;;) {
            auto more = r.next_element();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return out;
            auto v = read(r);
            if (!v) return fail(std::move(v.error()));
            out.push_back(std::move(*v));
        }
    };
}

inline Status skip_other(Reader& r, std::string_view) { return r.skip(); }

// An object read field by field; keys it does not know are passed over.
template <class T, std::size_t N, class OnKnown>
Result<T> record(Reader& r, std::string_view what, const std::array<Field, N>& keys, OnKnown on_known) {
    T out{};
    auto s = read_fields(
        r, what, keys, [&](std::size_t i) { return on_known(out, i); },
        [&](std::string_view key) { return skip_other(r, key); });
    if (!s) return fail(std::move(s.error()));
    return out;
}

// A record written either way: an object read field by field (keys it does not know are passed
// over, a doubled key is refused, required keys are checked), or an array of the values in the
// order of `keys`, of which the first `min_elements` must be there. `on_known(i)` reads the value
// of key i.
template <std::size_t N, class OnKnown>
Status object_or_array(Reader& r, std::string_view what, const std::array<Field, N>& keys, std::size_t min_elements,
                       OnKnown on_known) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::array) return read_fields(r, what, keys, on_known, [&](std::string_view key) {
        return skip_other(r, key);
    });
    auto length = [&](std::size_t got) {
        std::string expected = std::to_string(N);
        if (min_elements < N) expected = std::to_string(min_elements) + " to " + expected;
        return r.error("invalid length " + std::to_string(got) + ", expected " + std::string(what) + " with " +
                       expected + " elements");
    };
    if (auto s = r.begin_array(what); !s) return s;
    std::size_t i = 0;
    for (;; ++i) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (i == N) return fail(length(i + 1));
        if (auto s = on_known(i); !s) return s;
    }
    if (i < min_elements) return fail(length(i));
    return {};
}

// A whole text holding one record: the value and nothing after it.
template <class F>
auto whole(std::string_view text, F read) -> decltype(read(std::declval<Reader&>())) {
    Reader r(text);
    auto v = read(r);
    if (!v) return v;
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return v;
}

}  // namespace orvane::json::by_hand
