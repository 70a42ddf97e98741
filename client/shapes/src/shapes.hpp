#pragma once
// The kinds that the station and its clients share: runtimes, access to model providers and
// connect modes. Each is written in JSON as its name; reading also takes a one-key object
// whose key is the name and whose value is null.
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

enum class RuntimeKind : std::uint8_t { claude, codex };
enum class AccessKind : std::uint8_t { subscription, opencode_go, anthropic_api, env };
enum class ConnectMode : std::uint8_t { multi_session, single_session };

// The names of a kind's values, in declaration order (the value's number is its index).
template <class E>
std::span<const std::string_view> names();

template <>
inline std::span<const std::string_view> names<RuntimeKind>() {
    static constexpr std::array<std::string_view, 2> n{"claude", "codex"};
    return n;
}
template <>
inline std::span<const std::string_view> names<AccessKind>() {
    static constexpr std::array<std::string_view, 4> n{"subscription", "opencode-go", "anthropic-api", "env"};
    return n;
}
template <>
inline std::span<const std::string_view> names<ConnectMode>() {
    static constexpr std::array<std::string_view, 2> n{"multi-session", "single-session"};
    return n;
}

template <class E>
std::string_view name(E e) {
    return names<E>()[static_cast<std::size_t>(e)];
}

// The value with exactly this name (case-sensitive, no trimming).
template <class E>
std::optional<E> named(std::string_view text) {
    auto all = names<E>();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// "unknown variant `X`, expected one of `a`, `b`": the refusal of a name that is not one of `all`.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> all);

// The index of the name a parsed JSON value holds: a string naming it, or an object with exactly
// one key naming it and the value null. Anything else gives nothing.
std::optional<std::size_t> name_index(const boost::json::value& v, std::span<const std::string_view> all);

template <class E>
std::optional<E> from_value(const boost::json::value& v) {
    auto i = name_index(v, names<E>());
    if (!i) return std::nullopt;
    return static_cast<E>(*i);
}

// The string form.
boost::json::value to_value(std::string_view name);
template <class E>
boost::json::value to_value(E e) {
    return to_value(name(e));
}

}  // namespace orvane
