#include "admin/request.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/percent.hpp"
#include "base/json.hpp"

namespace orvane::admin {

namespace {

// An unsigned decimal with an optional leading "+"; a value past 64 bits saturates.
std::optional<std::uint64_t> unsigned_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) n = std::numeric_limits<std::uint64_t>::max();
        else n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::optional<std::string> Asked::param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> Asked::params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
        if (k == name) out.push_back(v);
    return out;
}

std::optional<std::string_view> Asked::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (boost::beast::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool visible_ascii(std::string_view text) {
    for (char c : text)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

Asked asked_of(const handoff::Request& request) {
    Asked asked;
    asked.method = std::string(request.method_string());
    std::string_view target = request.target();
    std::string_view path = target, raw_query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        raw_query = target.substr(q + 1);
        asked.search = "?" + std::string(raw_query);
    }
    if (path.starts_with("/admin/api")) path.remove_prefix(10);
    asked.path = std::string(path);
    asked.query = percent::query_pairs(raw_query);
    asked.headers.reserve(std::distance(request.begin(), request.end()));
    for (const auto& field : request) {
        std::string_view value = field.value();
        asked.headers.emplace_back(std::string(field.name_string()),
                                   visible_ascii(value) ? std::string(value) : std::string());
    }
    return asked;
}

std::optional<std::string> Input::str(std::string_view key) const {
    const auto* v = get(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::string> Input::nonempty(std::string_view key) const {
    auto s = str(key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::string Input::text(std::string_view key) const {
    const auto* v = get(key);
    if (!v || v->is_null()) return {};
    if (v->is_string()) return std::string(v->get_string());
    return json::write(*v);
}

std::optional<std::optional<std::string>> Input::three_way(std::string_view key) const {
    const auto* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(v->is_string() ? std::string(v->get_string()) : json::write(*v));
}

Result<Input> read_input(std::string_view body) {
    if (body.size() > kInputLimit) return fail(http_error(413, "request too large"));
    if (body.empty()) return Input();
    auto value = json::parse(body);
    if (!value) return fail(http_error(400, "invalid JSON"));
    if (auto* object = value->if_object()) return Input(std::move(*object));
    return Input();
}

std::uint64_t count_param(const Asked& asked, std::string_view name) {
    auto text = asked.param(name);
    auto n = text ? unsigned_of(*text) : std::nullopt;
    if (!n) return 200;
    return std::clamp<std::uint64_t>(*n, 1, 1000);
}

std::uint64_t position_param(const Asked& asked, std::string_view name) {
    auto text = asked.param(name);
    auto n = text ? unsigned_of(*text) : std::nullopt;
    return n.value_or(0);
}

std::optional<double> decimal_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod reads leading blanks and hexadecimal forms, which are not decimal numbers here.
    const char first = text.front();
    if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\f' || first == '\v')
        return std::nullopt;
    if (text.find_first_of("xX") != std::string_view::npos) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return d;
}

std::optional<std::int64_t> number_param(const Asked& asked, std::string_view name) {
    auto text = asked.param(name);
    auto decimal = text ? decimal_of(*text) : std::nullopt;
    if (!decimal) return std::nullopt;
    const double d = *decimal;
    if (std::isnan(d)) return 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (d <= static_cast<double>(kMin)) return kMin;
    if (d >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::int64_t>(d);
}

bool flag_param(const Asked& asked, std::string_view name) { return asked.param(name) == "1"; }

}  // namespace orvane::admin
