// The tool calls in a script the Codex agent ran, read and never run: a small reader of the
// script's literal calls "tools.NAME(LITERAL)".
#include <algorithm>

#include "base/json.hpp"
#include "runtime/codex_script.hpp"
#include "unicode.hpp"

namespace orvane::runtime::codex {

namespace bj = boost::json;

namespace {

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(unicode::next(s, i));
    return out;
}

std::size_t skip_space(std::u32string_view s, std::size_t i) {
    while (i < s.size() && unicode::white_space(s[i])) ++i;
    return i;
}

bool name_start(char32_t c) { return c == U'_' || c == U'$' || unicode::letter(c); }
bool name_char(char32_t c) { return c == U'_' || c == U'$' || unicode::alphanumeric(c); }

std::size_t name_end(std::u32string_view s, std::size_t i) {
    if (i >= s.size() || !name_start(s[i])) return i;
    ++i;
    while (i < s.size() && name_char(s[i])) ++i;
    return i;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) unicode::append_utf8(out, c);
    return out;
}

std::optional<char32_t> hex4(std::u32string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char32_t c = s[k];
        int d = c >= U'0' && c <= U'9'   ? static_cast<int>(c - U'0')
                : c >= U'a' && c <= U'f' ? static_cast<int>(c - U'a' + 10)
                : c >= U'A' && c <= U'F' ? static_cast<int>(c - U'A' + 10)
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
}

std::optional<std::pair<bj::value, std::size_t>> parse_number(std::u32string_view s, std::size_t i) {
    const std::size_t limit = std::min(s.size(), i + 64);
    auto digits = [&](std::size_t k) {
        while (k < limit && s[k] >= U'0' && s[k] <= U'9') ++k;
        return k;
    };
    std::size_t k = i;
    if (k < limit && s[k] == U'-') ++k;
    k = digits(k);
    if (k < limit && s[k] == U'.') k = digits(k + 1);
    if (k < limit && (s[k] == U'e' || s[k] == U'E')) {
        ++k;
        if (k < limit && (s[k] == U'+' || s[k] == U'-')) ++k;
        k = digits(k);
    }
    auto v = json::parse(encode(s.substr(i, k - i)));
    if (!v || !v->is_number()) return std::nullopt;
    return std::pair{std::move(*v), k};
}

// A literal inside `depth` arrays and objects; deeper than the JSON reader goes, it is no literal.
std::optional<std::pair<bj::value, std::size_t>> parse_nested(std::u32string_view s, std::size_t at, std::size_t depth);

std::optional<std::pair<bj::value, std::size_t>> parse_array(std::u32string_view s, std::size_t i, std::size_t depth) {
    bj::array items;
    for (;;) {
        i = skip_space(s, i);
        if (i < s.size() && s[i] == U']') return std::pair{bj::value(std::move(items)), i + 1};
        auto item = parse_nested(s, i, depth);
        if (!item) return std::nullopt;
        items.push_back(std::move(item->first));
        i = skip_space(s, item->second);
        if (i < s.size() && s[i] == U',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == U']') return std::pair{bj::value(std::move(items)), i + 1};
        return std::nullopt;
    }
}

std::optional<std::pair<bj::value, std::size_t>> parse_object(std::u32string_view s, std::size_t i, std::size_t depth) {
    bj::object members;
    for (;;) {
        i = skip_space(s, i);
        if (i < s.size() && s[i] == U'}') return std::pair{bj::value(std::move(members)), i + 1};
        std::string key;
        if (i < s.size() && (s[i] == U'"' || s[i] == U'\'')) {
            auto quoted = parse_quoted(s, i);
            if (!quoted) return std::nullopt;
            key = std::move(quoted->first);
            i = quoted->second;
        } else {
            std::size_t end = name_end(s, i);
            if (end == i) return std::nullopt;
            key = encode(s.substr(i, end - i));
            i = end;
        }
        i = skip_space(s, i);
        if (i >= s.size() || s[i] != U':') return std::nullopt;
        auto value = parse_nested(s, i + 1, depth);
        if (!value) return std::nullopt;
        // A repeated key keeps its first place and takes the later value.
        members[key] = std::move(value->first);
        i = skip_space(s, value->second);
        if (i < s.size() && s[i] == U',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == U'}') return std::pair{bj::value(std::move(members)), i + 1};
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_quoted(std::u32string_view s, std::size_t at) {
    if (at >= s.size()) return std::nullopt;
    const char32_t quote = s[at];
    if (quote != U'"' && quote != U'\'' && quote != U'`') return std::nullopt;
    std::string out;
    for (std::size_t i = at + 1; i < s.size();) {
        char32_t c = s[i];
        if (c == quote) return std::pair{std::move(out), i + 1};
        if (c == U'\\') {
            if (i + 1 >= s.size()) return std::nullopt;
            char32_t e = s[i + 1];
            i += 2;
            switch (e) {
                case U'0': out += '\0'; break;
                case U'b': out += '\b'; break;
                case U'f': out += '\f'; break;
                case U'n': out += '\n'; break;
                case U'r': out += '\r'; break;
                case U't': out += '\t'; break;
                case U'v': out += '\v'; break;
                case U'u': {
                    auto cp = hex4(s, i);
                    if (!cp || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
                    unicode::append_utf8(out, *cp);
                    i += 4;
                    break;
                }
                default: unicode::append_utf8(out, e);
            }
            continue;
        }
        // A template's substitution is an expression, not a literal.
        if (quote == U'`' && c == U'$' && i + 1 < s.size() && s[i + 1] == U'{') return std::nullopt;
        unicode::append_utf8(out, c);
        ++i;
    }
    return std::nullopt;
}

std::optional<std::pair<bj::value, std::size_t>> parse_literal(std::u32string_view s, std::size_t at) {
    return parse_nested(s, at, 0);
}

namespace {

std::optional<std::pair<bj::value, std::size_t>> parse_nested(std::u32string_view s, std::size_t at, std::size_t depth) {
    std::size_t i = skip_space(s, at);
    if (i >= s.size()) return std::nullopt;
    const char32_t c = s[i];
    if (c == U'"' || c == U'\'' || c == U'`') {
        auto quoted = parse_quoted(s, i);
        if (!quoted) return std::nullopt;
        return std::pair{bj::value(quoted->first), quoted->second};
    }
    if ((c == U'[' || c == U'{') && depth == json::Reader::kMaxDepth) return std::nullopt;
    if (c == U'[') return parse_array(s, i + 1, depth + 1);
    if (c == U'{') return parse_object(s, i + 1, depth + 1);
    if (s.substr(i).starts_with(U"true")) return std::pair{bj::value(true), i + 4};
    if (s.substr(i).starts_with(U"false")) return std::pair{bj::value(false), i + 5};
    if (s.substr(i).starts_with(U"null")) return std::pair{bj::value(nullptr), i + 4};
    if (c == U'-' || (c >= U'0' && c <= U'9')) return parse_number(s, i);
    return std::nullopt;
}

}  // namespace

ScriptCalls script_calls(std::string_view script) {
    static constexpr std::u32string_view kTools = U"tools.";
    const std::u32string chars = decode(script);
    const std::u32string_view s = chars;
    std::u32string rest = chars;
    ScriptCalls out;
    for (std::size_t from = 0;;) {
        const std::size_t at = s.find(kTools, from);
        if (at == std::u32string_view::npos) break;
        from = at + kTools.size();
        const std::size_t name_from = at + kTools.size();
        const std::size_t name_to = name_end(s, name_from);
        if (name_to == name_from) continue;
        std::size_t i = skip_space(s, name_to);
        if (i >= s.size() || s[i] != U'(') continue;
        auto literal = parse_literal(s, i + 1);
        if (!literal) continue;
        i = skip_space(s, literal->second);
        if (i >= s.size() || s[i] != U')') continue;
        out.calls.push_back({encode(s.substr(name_from, name_to - name_from)), std::move(literal->first)});
        const std::u32string_view source = s.substr(at, i + 1 - at);
        if (auto pos = rest.find(source); pos != std::u32string::npos) rest.erase(pos, source.size());
        from = i + 1;
    }
    if (out.calls.empty()) return out;

    // What is left besides the calls: awaits and text(…) wrappers go, until nothing changes.
    for (bool changed = true; changed;) {
        changed = false;
        std::u32string kept;
        kept.reserve(rest.size());
        const std::u32string_view r = rest;
        for (std::size_t i = 0; i < r.size();) {
            if (r.substr(i).starts_with(U"await")) {
                i += 5;
                changed = true;
                continue;
            }
            if (r.substr(i).starts_with(U"text(")) {
                std::size_t j = skip_space(r, i + 5);
                if (j < r.size() && r[j] == U')') {
                    i = j + 1;
                    changed = true;
                    continue;
                }
                if (r.substr(j).starts_with(U"await")) {
                    std::size_t k = skip_space(r, j + 5);
                    if (k < r.size() && r[k] == U')') {
                        i = k + 1;
                        changed = true;
                        continue;
                    }
                }
            }
            kept.push_back(r[i++]);
        }
        rest = std::move(kept);
    }
    out.only_calls =
        std::all_of(rest.begin(), rest.end(), [](char32_t c) { return c == U';' || unicode::white_space(c); });
    return out;
}

}  // namespace orvane::runtime::codex
