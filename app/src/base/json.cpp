#include "base/json.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace orvane::json {

namespace bj = boost::json;

namespace {

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void write_value(std::string& out, const bj::value& v, int indent);

void newline(std::string& out, int indent) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_value(std::string& out, const bj::value& v, int indent) {
    const bool pretty = indent >= 0;
    switch (v.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case bj::kind::int64: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::uint64: {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::double_: append_double(out, v.get_double()); break;
        case bj::kind::string: append_string(out, v.get_string()); break;
        case bj::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                newline(out, pretty ? indent + 1 : -1);
                write_value(out, e, pretty ? indent + 1 : -1);
            }
            newline(out, indent);
            out += ']';
            break;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& m : o) {
                if (!first) out += ',';
                first = false;
                newline(out, pretty ? indent + 1 : -1);
                append_string(out, m.key());
                out += pretty ? ": " : ":";
                write_value(out, m.value(), pretty ? indent + 1 : -1);
            }
            newline(out, indent);
            out += '}';
            break;
        }
    }
}

}  // namespace

Result<bj::value> parse(std::string_view text) {
    bj::parse_options opt;
    opt.max_depth = 127;
    bj::stream_parser p({}, opt);
    bj::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    if (!ec) p.finish(ec);
    if (ec) return fail(ec.message() + position(text, n));
    return p.release();
}

std::string write(const bj::value& v) {
    std::string out;
    write_value(out, v, -1);
    return out;
}

std::string write_pretty(const bj::value& v) {
    std::string out;
    write_value(out, v, 0);
    return out;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace orvane::json
