#pragma once
// Records described once. A record's table lists its keys in order, each binding a JSON key to a
// member and saying whether the key is required and how an absent optional is written; the same
// table reads the record strictly (through base/json.hpp's reader) and writes it in key order.
//
// Reading: an object whose keys come in any order; an unknown key is skipped (or kept in the
// record's `rest` object), a key given twice is "duplicate field", a required key that did not
// come is "missing field" (the first in table order). A record may also allow the array form: its
// values in table order, exactly as many as it has keys. An optional member reads null as absent;
// a list member that is not required reads null as empty; any other member refuses null.
//
// A record type R is described by a function that argument-dependent lookup finds:
//     constexpr auto json_record(std::type_identity<R>) { return json::record<R>("struct R", ...); }
// Members of these types read and write as their type says: std::string, bool, std::int64_t,
// std::uint16_t, std::uint32_t, std::uint64_t, double, JSON values and arrays, lists of these,
// maps of strings and described records. Any other type (an enumeration) names a codec on its key:
// an object with `Result<V> read(Reader&) const`, `void write(Writer&, const V&) const` and
// `boost::json::value value(const V&) const`.
//
// Values: the same table also builds a record's JSON value (to_value), equal to what reading its
// written text gives, with no text in between: nothing there can fail, and the strings stay as
// the record holds them until a writer writes them.
//
// Include it in .cpp files only.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace orvane::json {

// How an absent optional member is written: left out, or as null.
enum class Absent : std::uint8_t { omit, null };

struct KeyOptions {
    bool required = false;
    Absent absent = Absent::omit;
};

// The codec of a member read and written as its type says.
struct Natural {};

template <class T, class M, class Codec>
struct Key {
    std::string_view name;
    M T::*member;
    KeyOptions options;
    Codec codec;
};

template <class T, class M>
constexpr Key<T, M, Natural> key(std::string_view name, M T::*member, KeyOptions options = {}) {
    return {name, member, options, {}};
}
template <class T, class M, class Codec>
constexpr Key<T, M, Codec> key(std::string_view name, M T::*member, KeyOptions options, Codec codec) {
    return {name, member, options, codec};
}

template <class T, class... K>
struct Record {
    // The record's name in errors ("struct RawHttp").
    std::string_view what;
    std::tuple<K...> keys;
    // The keys' names and whether each is required, for read_fields.
    std::array<Field, sizeof...(K)> fields;
    // Also read from an array of the values in key order.
    bool arrays = false;
    // Where unknown keys are kept, in order (a repeated one keeps the later value at the first
    // one's place), and written after the known ones; without it they are skipped.
    boost::json::object T::*rest = nullptr;

    constexpr Record with_arrays() const {
        Record r = *this;
        r.arrays = true;
        return r;
    }
    constexpr Record keeping(boost::json::object T::*where) const {
        Record r = *this;
        r.rest = where;
        return r;
    }
};

template <class T, class... M, class... C>
constexpr Record<T, Key<T, M, C>...> record(std::string_view what, Key<T, M, C>... keys) {
    static_assert(sizeof...(M) <= 64, "read_fields takes at most 64 keys");
    return {what, {keys...}, {Field{keys.name, keys.options.required}...}};
}

template <class R>
concept Described = requires { json_record(std::type_identity<R>{}); };

template <class T, class... K>
Status read_into(Reader& r, T& out, const Record<T, K...>& rec);
template <class T, class... K>
void write_record(Writer& w, const T& v, const Record<T, K...>& rec);
template <class T, class... K>
boost::json::object record_value(const T& v, const Record<T, K...>& rec);

namespace detail {

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};

template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};

template <class V>
struct is_text_map : std::false_type {};
template <class C>
struct is_text_map<std::map<std::string, std::string, C>> : std::true_type {};

template <class V>
constexpr bool is_list = is_vector<V>::value || std::is_same_v<V, boost::json::array>;

template <class V, class U>
Status take(Result<U> got, V& out) {
    if (!got) return fail(std::move(got.error()));
    out = static_cast<V>(std::move(*got));
    return {};
}

template <class V>
Status read_natural(Reader& r, V& out) {
    if constexpr (std::is_same_v<V, std::string>) {
        auto s = r.read_string();
        if (!s) return fail(std::move(s.error()));
        out.assign(*s);
        return {};
    } else if constexpr (std::is_same_v<V, bool>) {
        return take(r.read_bool(), out);
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        return take(r.read_int64(), out);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return take(r.read_unsigned(UINT64_MAX, "u64"), out);
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
        return take(r.read_unsigned(UINT32_MAX, "u32"), out);
    } else if constexpr (std::is_same_v<V, std::uint16_t>) {
        return take(r.read_unsigned(UINT16_MAX, "u16"), out);
    } else if constexpr (std::is_same_v<V, double>) {
        return take(r.read_double(), out);
    } else if constexpr (std::is_same_v<V, boost::json::value>) {
        return take(r.read_value(), out);
    } else if constexpr (std::is_same_v<V, boost::json::array> || is_vector<V>::value) {
        if (auto s = r.begin_array(); !s) return s;
        out.clear();
        for (;;) {
            auto more = r.next_element();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
            typename V::value_type item{};
            if (auto s = read_natural(r, item); !s) return s;
            out.push_back(std::move(item));
        }
    } else if constexpr (is_text_map<V>::value) {
        // A name given twice keeps the later value.
        if (auto s = r.begin_object(); !s) return s;
        out.clear();
        for (;;) {
            auto more = r.next_member();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
            std::string name(r.key());
            auto v = r.read_string();
            if (!v) return fail(std::move(v.error()));
            out.insert_or_assign(std::move(name), std::string(*v));
        }
    } else {
        static_assert(Described<V>, "a member of this type needs a codec on its key");
        static constexpr auto rec = json_record(std::type_identity<V>{});
        return read_into(r, out, rec);
    }
}

template <class V>
void write_natural(Writer& w, const V& v) {
    if constexpr (std::is_same_v<V, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<V, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        w.integer(v);
    } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint32_t> ||
                         std::is_same_v<V, std::uint16_t>) {
        w.integer(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<V, double>) {
        w.number(v);
    } else if constexpr (std::is_same_v<V, boost::json::value>) {
        w.value(v);
    } else if constexpr (std::is_same_v<V, boost::json::array> || is_vector<V>::value) {
        w.begin_array();
        for (const auto& item : v) write_natural(w, item);
        w.end_array();
    } else if constexpr (is_text_map<V>::value) {
        w.begin_object();
        for (const auto& [name, text] : v) {
            w.key(name);
            w.string(text);
        }
        w.end_object();
    } else {
        static_assert(Described<V>, "a member of this type needs a codec on its key");
        static constexpr auto rec = json_record(std::type_identity<V>{});
        write_record(w, v, rec);
    }
}

// A member's value as parsing its written text would give it: an unsigned integer that fits a
// signed one is signed.
template <class V>
boost::json::value value_natural(const V& v) {
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> || std::is_same_v<V, std::int64_t>) {
        return boost::json::value(v);
    } else if constexpr (std::is_same_v<V, double>) {
        // Written as null when it is not finite.
        return std::isfinite(v) ? boost::json::value(v) : boost::json::value(nullptr);
    } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint32_t> ||
                         std::is_same_v<V, std::uint16_t>) {
        const auto u = static_cast<std::uint64_t>(v);
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return boost::json::value(static_cast<std::int64_t>(u));
        return boost::json::value(u);
    } else if constexpr (std::is_same_v<V, boost::json::value>) {
        return v;
    } else if constexpr (std::is_same_v<V, boost::json::array> || is_vector<V>::value) {
        boost::json::array out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(value_natural(item));
        return out;
    } else if constexpr (is_text_map<V>::value) {
        boost::json::object out;
        out.reserve(v.size());
        for (const auto& [name, text] : v) out.emplace(name, text);
        return out;
    } else {
        static_assert(Described<V>, "a member of this type needs a codec on its key");
        static constexpr auto rec = json_record(std::type_identity<V>{});
        return record_value(v, rec);
    }
}

template <class V, class Codec>
boost::json::value value_as(const V& v, const Codec& codec) {
    if constexpr (std::is_same_v<Codec, Natural>) return value_natural(v);
    else return codec.value(v);
}

template <class T, class M, class C>
void value_key(boost::json::object& out, const T& v, const Key<T, M, C>& k) {
    const M& m = v.*k.member;
    if constexpr (is_optional<M>::value) {
        if (m) out.emplace(k.name, value_as(*m, k.codec));
        else if (k.options.absent == Absent::null) out.emplace(k.name, nullptr);
    } else {
        out.emplace(k.name, value_as(m, k.codec));
    }
}

template <class V, class Codec>
Status read_as(Reader& r, V& out, const Codec& codec) {
    if constexpr (std::is_same_v<Codec, Natural>) return read_natural(r, out);
    else return take(codec.read(r), out);
}

template <class V, class Codec>
void write_as(Writer& w, const V& v, const Codec& codec) {
    if constexpr (std::is_same_v<Codec, Natural>) write_natural(w, v);
    else codec.write(w, v);
}

template <class T, class M, class C>
Status read_key(Reader& r, T& out, const Key<T, M, C>& k) {
    M& m = out.*k.member;
    if constexpr (is_optional<M>::value || is_list<M>) {
        if (is_optional<M>::value || !k.options.required) {
            auto null = r.skip_null();
            if (!null) return fail(std::move(null.error()));
            if (*null) {
                m = M{};
                return {};
            }
        }
    }
    if constexpr (is_optional<M>::value) {
        typename M::value_type v{};
        if (auto s = read_as(r, v, k.codec); !s) return s;
        m = std::move(v);
        return {};
    } else {
        return read_as(r, m, k.codec);
    }
}

template <class T, class M, class C>
void write_key(Writer& w, const T& v, const Key<T, M, C>& k) {
    const M& m = v.*k.member;
    if constexpr (is_optional<M>::value) {
        if (!m) {
            if (k.options.absent == Absent::null) {
                w.key(k.name);
                w.null();
            }
            return;
        }
        w.key(k.name);
        write_as(w, *m, k.codec);
    } else {
        w.key(k.name);
        write_as(w, m, k.codec);
    }
}

// Reads the value of key `i` of the table into `out`.
template <std::size_t I = 0, class T, class... K>
Status read_nth(Reader& r, T& out, const std::tuple<K...>& keys, std::size_t i) {
    if constexpr (I < sizeof...(K)) {
        if (i == I) return read_key(r, out, std::get<I>(keys));
        return read_nth<I + 1>(r, out, keys, i);
    } else {
        return {};
    }
}

// The array form: exactly `n` values, read by `at(index)`.
template <class At>
Status read_positional(Reader& r, std::string_view what, std::size_t n, At at) {
    if (auto s = r.begin_array(what); !s) return s;
    std::size_t count = 0;
    for (;; ++count) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        Status s = count < n ? at(count) : r.skip();
        if (!s) return s;
    }
    if (count != n)
        return fail(r.error("invalid length " + std::to_string(count) + ", expected " + std::string(what) + " with " +
                            std::to_string(n) + " elements"));
    return {};
}

}  // namespace detail

template <class T, class... K>
Status read_into(Reader& r, T& out, const Record<T, K...>& rec) {
    auto at = [&](std::size_t i) { return detail::read_nth(r, out, rec.keys, i); };
    if (rec.arrays) {
        auto kind = r.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind == Kind::array) return detail::read_positional(r, rec.what, sizeof...(K), at);
    }
    return read_fields(r, rec.what, rec.fields, at, [&](std::string_view key) -> Status {
        if (!rec.rest) return r.skip();
        std::string name(key);
        auto v = r.read_value();
        if (!v) return fail(std::move(v.error()));
        (out.*rec.rest)[name] = std::move(*v);
        return {};
    });
}

template <class T, class... K>
void write_record(Writer& w, const T& v, const Record<T, K...>& rec) {
    w.begin_object();
    std::apply([&](const auto&... k) { (detail::write_key(w, v, k), ...); }, rec.keys);
    if (rec.rest) {
        for (const auto& kv : v.*rec.rest) {
            w.key(kv.key());
            w.value(kv.value());
        }
    }
    w.end_object();
}

template <class T, class... K>
boost::json::object record_value(const T& v, const Record<T, K...>& rec) {
    boost::json::object out;
    out.reserve(sizeof...(K) + (rec.rest ? (v.*rec.rest).size() : 0));
    std::apply([&](const auto&... k) { (detail::value_key(out, v, k), ...); }, rec.keys);
    // As reading the written text would: a kept key that repeats a known one takes its place.
    if (rec.rest)
        for (const auto& kv : v.*rec.rest) out.insert_or_assign(kv.key(), kv.value());
    return out;
}

// A described record's JSON value, built from its table: the value parsing write_text's text
// gives, with the record's strings as they are (the writer mends them when they go out).
template <Described R>
boost::json::object to_value(const R& v) {
    static constexpr auto rec = json_record(std::type_identity<R>{});
    return record_value(v, rec);
}

// A described record at the reader's position.
template <Described R>
Result<R> read(Reader& r) {
    Result<R> out{std::in_place};
    if (auto s = detail::read_natural(r, *out); !s) return fail(std::move(s.error()));
    return out;
}

// A whole text holding one described record (or, with `List`, an array of them) and nothing after
// it but white space.
template <Described R>
Result<R> read_text(std::string_view text, Wording wording = Wording::standard) {
    Reader r(text, wording);
    auto v = read<R>(r);
    if (!v) return v;
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return v;
}
template <Described R>
Result<std::vector<R>> read_list_text(std::string_view text, Wording wording = Wording::standard) {
    Reader r(text, wording);
    std::vector<R> out;
    if (auto s = detail::read_natural(r, out); !s) return fail(std::move(s.error()));
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return out;
}

template <Described R>
void write(Writer& w, const R& v) {
    detail::write_natural(w, v);
}

// The record's text: compact, or in the two-space layout.
template <Described R>
std::string write_text(const R& v, bool pretty = false) {
    std::string out;
    Writer w(out, pretty);
    write(w, v);
    return out;
}
template <Described R>
std::string write_list_text(const std::vector<R>& list) {
    std::string out;
    Writer w(out);
    detail::write_natural(w, list);
    return out;
}

}  // namespace orvane::json
