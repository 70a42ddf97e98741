#include "base/json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_stops.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "shapes.hpp"
#include "unicode.hpp"

namespace orvane::json {

namespace bj = boost::json;
using detail::next_stop;

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal number too large or too small for a double is large: its first significant
// digit stands at a power of ten above zero.
bool overflows(std::string_view number) {
    std::size_t i = number.starts_with('-') ? 1 : 0;
    long long magnitude = 0;
    bool seen = false, fraction = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        char c = number[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (!seen && c == '0') {
            if (fraction) --magnitude;
            continue;
        }
        seen = true;
        if (!fraction) ++magnitude;
    }
    if (!seen) return false;
    if (i < number.size()) {
        std::string_view exponent = number.substr(i + 1);
        const bool below = exponent.starts_with('-');
        if (below || exponent.starts_with('+')) exponent.remove_prefix(1);
        long long e = 0;
        auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), e);
        (void)end;
        // An exponent beyond any long long decides alone, and so does a sum that would overflow.
        if (ec == std::errc::result_out_of_range) return !below;
        if (__builtin_add_overflow(magnitude, below ? -e : e, &magnitude)) return !below;
    }
    return magnitude > 0;
}

}  // namespace

// ---- positions and errors

Error Reader::error_at(std::size_t end, std::string message) const {
    if (wording_ == Wording::bare && message.starts_with("EOF while parsing")) message = "incomplete JSON";
    end = std::min(end, text_.size());
    std::size_t line = 1, line_start = 0;
    for (const char* p = text_.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text_.data() + end - p)));) {
        ++line;
        line_start = static_cast<std::size_t>(++p - text_.data());
    }
    message += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    return Error(std::move(message));
}

Error Reader::error(std::string message) const {
    if (wording_ == Wording::bare) return Error(std::move(message));
    return error_at(pos_, std::move(message));
}

std::string Reader::describe(const Number& n) const {
    std::string out;
    switch (n.type) {
        case Number::Type::int64: out = "integer `" + std::to_string(n.i) + "`"; break;
        case Number::Type::uint64: out = "integer `" + std::to_string(n.u) + "`"; break;
        case Number::Type::double_:
            out = "floating point `";
            if (wording_ == Wording::bare) out += std::to_string(n.d);
            else append_double(out, n.d);
            out += '`';
            break;
    }
    return out;
}

Error Reader::unknown_word(std::string_view word, std::span<const std::string_view> words) const {
    if (wording_ == Wording::standard) return error(unknown_variant(word, words));
    std::string list;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) list += i + 1 == words.size() ? (words.size() > 2 ? ", or " : " or ") : ", ";
        list += "`" + std::string(words[i]) + "`";
    }
    return error("unknown variant `" + std::string(word) + "`, expected " + list);
}

Error Reader::missing_field(std::string_view key) const {
    return error("missing field `" + std::string(key) + "`");
}

Error Reader::duplicate_field(std::string_view key) const {
    return error("duplicate field `" + std::string(key) + "`");
}

Error Reader::invalid_type(std::string_view expected) { return describe_next("invalid type: ", expected); }

Error Reader::describe_next(std::string_view prefix, std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind.error());
    std::string found;
    switch (*kind) {
        case Kind::null:
            if (auto s = literal("null"); !s) return std::move(s.error());
            found = "null";
            break;
        case Kind::boolean: {
            bool t = text_[pos_] == 't';
            if (auto s = literal(t ? "true" : "false"); !s) return std::move(s.error());
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::number: {
            auto n = scan_number();
            if (!n) return std::move(n.error());
            found = describe(*n);
            break;
        }
        case Kind::string: {
            auto s = scan_string(string_buffer_);
            if (!s) return std::move(s.error());
            found = "string ";
            if (wording_ == Wording::bare) found += "\"" + std::string(*s) + "\"";
            else append_string(found, *s);
            break;
        }
        case Kind::array: found = "sequence"; break;
        case Kind::object: found = "map"; break;
    }
    return error(std::string(prefix) + found + ", expected " + std::string(expected));
}

// ---- tokens

Result<Kind> Reader::peek() {
    if (!skip_space()) return fail(error_at(text_.size(), "EOF while parsing a value"));
    switch (text_[pos_]) {
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't':
        case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        case '-': return Kind::number;
        default:
            if (is_digit(text_[pos_])) return Kind::number;
            return fail(error_at(pos_ + 1, "expected value"));
    }
}

Status Reader::literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
        if (text_[pos_] != c) return fail(error_at(pos_ + 1, "expected ident"));
        ++pos_;
    }
    return {};
}

Status Reader::enter() {
    if (++depth_ > max_depth_) return fail(error_at(pos_, "recursion limit exceeded"));
    first_ = true;
    return {};
}

Result<std::string_view> Reader::scan_string(std::string& buffer) {
    const std::size_t start = ++pos_;  // past the opening quotation mark
    const std::size_t size = text_.size();
    const char* data = text_.data();
    for (;;) {
        pos_ = next_stop(data, pos_, size, true);
        if (pos_ >= size) return fail(error_at(size, "EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(data[pos_]);
        if (c == '"') {
            ++pos_;
            return text_.substr(start, pos_ - 1 - start);
        }
        if (c == '\\') {
            if (auto s = string_tail(buffer, start); !s) return fail(std::move(s.error()));
            return std::string_view(buffer);
        }
        if (c < 0x20) return fail(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
        std::size_t n = unicode::valid_length(text_, pos_);  // c >= 0x80
        if (n == 0) return fail(error_at(pos_ + 1, "stream did not contain valid UTF-8"));
        pos_ += n;
    }
}

// The rest of a string from its first escape on, decoded into `buffer`.
Status Reader::string_tail(std::string& buffer, std::size_t start) {
    const std::size_t size = text_.size();
    buffer.assign(text_.data() + start, pos_ - start);
    auto hex4 = [&]() -> Result<std::uint32_t> {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= size) return fail(error_at(size, "EOF while parsing a string"));
            int h = text::hex_digit(text_[pos_++]);
            if (h < 0) return fail(error_at(pos_, "invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    };
    for (;;) {
        if (pos_ >= size) return fail(error_at(size, "EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            if (++pos_ >= size) return fail(error_at(size, "EOF while parsing a string"));
            char e = text_[pos_++];
            switch (e) {
                case '"': buffer += '"'; break;
                case '\\': buffer += '\\'; break;
                case '/': buffer += '/'; break;
                case 'b': buffer += '\b'; break;
                case 'f': buffer += '\f'; break;
                case 'n': buffer += '\n'; break;
                case 'r': buffer += '\r'; break;
                case 't': buffer += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return fail(std::move(cp.error()));
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail(error_at(pos_, "lone trailing surrogate in hex escape"));
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (pos_ < size && text_[pos_] != '\\')
                            return fail(error_at(pos_, "unexpected end of hex escape"));
                        if (pos_ + 1 >= size) return fail(error_at(size, "EOF while parsing a string"));
                        if (text_[pos_ + 1] != 'u') return fail(error_at(pos_ + 2, "unexpected end of hex escape"));
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return fail(std::move(low.error()));
                        if (*low < 0xDC00 || *low > 0xDFFF)
                            return fail(error_at(pos_, "lone leading surrogate in hex escape"));
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    unicode::append_utf8(buffer, static_cast<char32_t>(*cp));
                    break;
                }
                default: return fail(error_at(pos_, "invalid escape"));
            }
            continue;
        }
        if (c < 0x20) return fail(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
        std::size_t end = pos_ + 1;
        if (c >= 0x80) {
            std::size_t n = unicode::valid_length(text_, pos_);
            if (n == 0) return fail(error_at(pos_ + 1, "stream did not contain valid UTF-8"));
            end = pos_ + n;
        } else {
            end = next_stop(text_.data(), end, size, true);
        }
        buffer.append(text_.data() + pos_, end - pos_);
        pos_ = end;
    }
}

Result<Number> Reader::scan_number() {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    const char* data = text_.data();
    auto eof = [&] { return fail(error_at(size, "EOF while parsing a value")); };
    bool negative = data[pos_] == '-';
    if (negative && ++pos_ >= size) return eof();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (data[pos_] == '0') {
        ++pos_;
        if (pos_ < size && is_digit(data[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
    } else if (is_digit(data[pos_])) {
        while (pos_ < size && is_digit(data[pos_])) {
            auto d = static_cast<std::uint64_t>(data[pos_] - '0');
            if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
            magnitude = magnitude * 10 + d;
            ++pos_;
        }
    } else {
        return fail(error_at(pos_ + 1, "invalid number"));
    }
    bool integral = true;
    if (pos_ < size && data[pos_] == '.') {
        integral = false;
        if (++pos_ >= size) return eof();
        if (!is_digit(data[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
        while (pos_ < size && is_digit(data[pos_])) ++pos_;
    }
    if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
        integral = false;
        if (++pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
        if (pos_ >= size) return eof();
        if (!is_digit(data[pos_])) return fail(error_at(pos_ + 1, "invalid number"));
        while (pos_ < size && is_digit(data[pos_])) ++pos_;
    }
    Number n;
    if (integral && !overflow) {
        if (!negative) {
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
                n.i = static_cast<std::int64_t>(magnitude);
            } else {
                n.type = Number::Type::uint64;
                n.u = magnitude;
            }
            return n;
        }
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.i = static_cast<std::int64_t>(0 - magnitude);
            return n;
        }
    }
    n.type = Number::Type::double_;
    auto [end, ec] = std::from_chars(data + start, data + pos_, n.d);
    if (ec == std::errc::result_out_of_range) {
        std::string_view written = text_.substr(start, pos_ - start);
        if (overflows(written)) return fail(error_at(pos_, "number out of range"));
        n.d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != data + pos_) {
        return fail(error_at(pos_, "invalid number"));
    }
    return n;
}

// ---- containers

Status Reader::begin_object(std::string_view what) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::object) return fail(invalid_type(what));
    ++pos_;
    return enter();
}

Status Reader::begin_array(std::string_view what) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::array) return fail(invalid_type(what));
    ++pos_;
    return enter();
}

// Steps past the comma between members or elements, or the closing character; answers whether
// another member or element follows.
Result<bool> Reader::next_in(char close, const char* eof, const char* expected) {
    if (!skip_space()) return fail(error_at(text_.size(), eof));
    char c = text_[pos_];
    if (c == close) {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (first_) {
        first_ = false;
        return true;
    }
    if (c != ',') return fail(error_at(pos_ + 1, expected));
    ++pos_;
    if (!skip_space()) return fail(error_at(text_.size(), eof));
    if (text_[pos_] == close) return fail(error_at(pos_ + 1, "trailing comma"));
    return true;
}

Result<bool> Reader::next_member() {
    auto more = next_in('}', "EOF while parsing an object", "expected `,` or `}`");
    if (!more || !*more) return more;
    auto key = open_key();
    if (!key) return fail(std::move(key.error()));
    key_ = *key;
    return true;
}

// A member's key and the colon after it.
Result<std::string_view> Reader::open_key() {
    if (text_[pos_] != '"') return fail(error_at(pos_ + 1, "key must be a string"));
    auto key = scan_string(key_buffer_);
    if (!key) return key;
    if (!skip_space()) return fail(error_at(text_.size(), "EOF while parsing an object"));
    if (text_[pos_] != ':') return fail(error_at(pos_ + 1, "expected `:`"));
    ++pos_;
    return key;
}

Result<bool> Reader::next_element() { return next_in(']', "EOF while parsing a list", "expected `,` or `]`"); }

// ---- typed values

Result<std::string_view> Reader::read_string() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::string) return fail(invalid_type("a string"));
    return scan_string(string_buffer_);
}

Result<bool> Reader::read_bool() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::boolean) return fail(invalid_type("a boolean"));
    bool t = text_[pos_] == 't';
    if (auto s = literal(t ? "true" : "false"); !s) return fail(std::move(s.error()));
    return t;
}

Result<Number> Reader::read_number() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::number) return fail(invalid_type("a number"));
    return scan_number();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::number) return fail(invalid_type(expected));
    auto n = scan_number();
    if (!n) return fail(std::move(n.error()));
    std::string why = "invalid value: ";
    if (n->type == Number::Type::double_) why = "invalid type: ";
    else if (n->type == Number::Type::uint64 && n->u <= max) return n->u;
    else if (n->type == Number::Type::int64 && n->i >= 0 && static_cast<std::uint64_t>(n->i) <= max)
        return static_cast<std::uint64_t>(n->i);
    return fail(error(why + describe(*n) + ", expected " + std::string(expected)));
}

Result<std::int64_t> Reader::read_int64() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::number) return fail(invalid_type("i64"));
    auto n = scan_number();
    if (!n) return fail(std::move(n.error()));
    if (n->type == Number::Type::int64) return n->i;
    std::string why = n->type == Number::Type::double_ ? "invalid type: " : "invalid value: ";
    return fail(error(why + describe(*n) + ", expected i64"));
}

Result<double> Reader::read_double() {
    auto n = read_number();
    if (!n) return fail(std::move(n.error()));
    switch (n->type) {
        case Number::Type::int64: return static_cast<double>(n->i);
        case Number::Type::uint64: return static_cast<double>(n->u);
        case Number::Type::double_: break;
    }
    return n->d;
}

Result<bool> Reader::skip_null() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::null) return false;
    if (auto s = literal("null"); !s) return fail(std::move(s.error()));
    return true;
}

Result<std::size_t> Reader::read_name(std::span<const std::string_view> names, std::string_view what) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    auto index_of = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return fail(error(unknown_variant(name, names)));
    };
    if (*kind == Kind::string) {
        auto s = scan_string(string_buffer_);
        if (!s) return fail(std::move(s.error()));
        return index_of(*s);
    }
    if (*kind != Kind::object) return fail(invalid_type(what));
    ++pos_;
    if (auto s = enter(); !s) return fail(std::move(s.error()));
    auto more = next_member();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(error("invalid length 0, expected " + std::string(what) + " as a map of one key"));
    auto index = index_of(key_);
    if (!index) return index;
    auto null = skip_null();
    if (!null) return fail(std::move(null.error()));
    if (!*null) return fail(invalid_type("null"));
    more = next_member();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(error("expected `}`"));
    return index;
}

Result<std::size_t> Reader::read_word(std::span<const std::string_view> words) {
    auto s = read_string();
    if (!s) return fail(std::move(s.error()));
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == *s) return i;
    return fail(unknown_word(*s, words));
}

Status Reader::skip() {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case Kind::null: return literal("null");
        case Kind::boolean: return literal(text_[pos_] == 't' ? "true" : "false");
        case Kind::number: {
            auto n = scan_number();
            if (!n) return fail(std::move(n.error()));
            return {};
        }
        case Kind::string: {
            auto s = scan_string(string_buffer_);
            if (!s) return fail(std::move(s.error()));
            return {};
        }
        case Kind::array:
        case Kind::object: {
            bool object = *kind == Kind::object;
            ++pos_;
            if (auto s = enter(); !s) return s;
            for (;;) {
                auto more = object ? next_member() : next_element();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                if (auto s = skip(); !s) return s;
            }
        }
    }
    return {};
}

// Builds values the way Boost.JSON's own parser does: scalars, keys and finished containers go
// onto a value stack, and each container is made at its end with its exact size.
Status Reader::build(bj::value_stack& st) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case Kind::null:
            st.push_null();
            return literal("null");
        case Kind::boolean: {
            bool t = text_[pos_] == 't';
            st.push_bool(t);
            return literal(t ? "true" : "false");
        }
        case Kind::number: {
            auto n = scan_number();
            if (!n) return fail(std::move(n.error()));
            switch (n->type) {
                case Number::Type::int64: st.push_int64(n->i); break;
                case Number::Type::uint64: st.push_uint64(n->u); break;
                case Number::Type::double_: st.push_double(n->d); break;
            }
            return {};
        }
        case Kind::string: {
            auto s = scan_string(string_buffer_);
            if (!s) return fail(std::move(s.error()));
            st.push_string(*s);
            return {};
        }
        case Kind::array:
        case Kind::object: {
            bool object = *kind == Kind::object;
            ++pos_;
            if (auto s = enter(); !s) return s;
            std::size_t count = 0;
            for (;; ++count) {
                auto more = object ? next_member() : next_element();
                if (!more) return fail(std::move(more.error()));
                if (!*more) break;
                if (object) st.push_key(key_);
                if (auto s = build(st); !s) return s;
            }
            // A repeated key keeps the later value at the place of the first.
            if (object) st.push_object(count);
            else st.push_array(count);
            return {};
        }
    }
    return {};
}

Result<bj::value> Reader::read_value() {
    bj::value_stack st;
    st.reset();
    if (auto s = build(st); !s) return fail(std::move(s.error()));
    return st.release();
}

Status Reader::finish() {
    if (skip_space()) return fail(error_at(wording_ == Wording::bare ? pos_ : pos_ + 1, "trailing characters"));
    return {};
}

Result<bj::value> parse(std::string_view text) {
    Reader r(text);
    auto v = r.read_value();
    if (!v) return v;
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return v;
}

}  // namespace orvane::json
