// The writer of our JSON layouts (see base/json.hpp).
#include "base/json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_stops.hpp"
#include "base/utf8.hpp"

namespace orvane::json {

namespace bj = boost::json;
using detail::next_stop;

// ---- writing

void Writer::put(std::string_view piece) {
    if (!limited_) out_ += piece;
    else put_limited(piece);
}

void Writer::put_limited(std::string_view piece) {
    if (room_ == 0) {
        left_out_ += utf8::count_chars(piece);
        return;
    }
    const std::string_view head = utf8::first_chars(piece, room_);
    out_ += head;
    room_ -= utf8::count_chars(head);
    left_out_ += utf8::count_chars(piece.substr(head.size()));
}

void Writer::spaces(std::size_t count) {
    if (!limited_) {
        out_.append(count, ' ');
        return;
    }
    const std::size_t kept = std::min(count, room_);
    out_.append(kept, ' ');
    room_ -= kept;
    left_out_ += count - kept;
}

template <class Make>
void Writer::put_made(Make&& make) {
    if (!limited_) {
        make(out_);
        return;
    }
    scratch_.clear();
    make(scratch_);
    put_limited(scratch_);
}

void Writer::newline(int level) {
    put("\n");
    spaces(static_cast<std::size_t>(level) * 2);
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (level_ == 0) return;  // the outermost value
    if (!first_) put(",");
    first_ = false;
    if (pretty_) newline(level_);
}

void Writer::open(char c) {
    before_value();
    put(std::string_view(&c, 1));
    ++level_;
    first_ = true;
}

void Writer::close(char c) {
    --level_;
    if (!first_ && pretty_) newline(level_);
    put(std::string_view(&c, 1));
    first_ = false;
}

void Writer::key(std::string_view k) {
    if (!first_) put(",");
    first_ = false;
    if (pretty_) newline(level_);
    after_key_ = true;
    // Nearly every key is plain ASCII that needs no escape: written in one piece, it costs a third
    // of the pieces. Any other key goes through append_string, which also mends it.
    if (!limited_ && next_stop(k.data(), 0, k.size(), true) == k.size()) {
        const std::string_view colon = pretty_ ? ": " : ":";
        const std::size_t at = out_.size();
        out_.resize(at + k.size() + 2 + colon.size());
        char* p = out_.data() + at;
        *p++ = '"';
        if (!k.empty()) std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        std::memcpy(p, colon.data(), colon.size());
        return;
    }
    put_made([&](std::string& out) { append_string(out, k); });
    put(pretty_ ? ": " : ":");
}

void Writer::null() {
    before_value();
    put("null");
}

void Writer::boolean(bool b) {
    before_value();
    put(b ? "true" : "false");
}

void Writer::integer(std::int64_t n) {
    before_value();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    put(std::string_view(buf, r.ptr));
}

void Writer::integer(std::uint64_t n) {
    before_value();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    put(std::string_view(buf, r.ptr));
}

void Writer::number(double d) {
    before_value();
    put_made([&](std::string& out) { append_double(out, d); });
}

void Writer::string(std::string_view s) {
    before_value();
    put_made([&](std::string& out) { append_string(out, s); });
}

void Writer::value(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: null(); break;
        case bj::kind::bool_: boolean(v.get_bool()); break;
        case bj::kind::int64: integer(v.get_int64()); break;
        case bj::kind::uint64: integer(v.get_uint64()); break;
        case bj::kind::double_: number(v.get_double()); break;
        case bj::kind::string: string(v.get_string()); break;
        case bj::kind::array: value(v.get_array()); break;
        case bj::kind::object: value(v.get_object()); break;
    }
}

void Writer::value(const bj::object& o) {
    begin_object();
    for (const auto& m : o) {
        key(m.key());
        value(m.value());
    }
    end_object();
}

void Writer::value(const bj::array& a) {
    begin_array();
    for (const auto& e : a) value(e);
    end_array();
}

void Writer::raw(std::string_view json) {
    before_value();
    put(json);
}

std::string write(const bj::value& v) {
    std::string out;
    Writer(out).value(v);
    return out;
}

std::string write_pretty(const bj::value& v) {
    std::string out;
    Writer(out, true).value(v);
    return out;
}

std::pair<std::string, std::size_t> write_pretty_head(const bj::value& v, std::size_t keep) {
    std::string out;
    Writer w(out, true, keep);
    w.value(v);
    return {std::move(out), w.left_out()};
}

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = next_stop(s.data(), 0, s.size(), false); i < s.size();
         i = next_stop(s.data(), i + 1, s.size(), false)) {
        unsigned char c = static_cast<unsigned char>(s[i]);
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

}  // namespace

// Every JSON text the station sends is written here, and JSON has no room for bytes that are not
// UTF-8: a client's strict reader would refuse the whole answer. Text that came in from outside
// without a check (a store restored from an older station or edited by hand) is mended here, at
// the one place every answer, frame and record passes, the same way utf8::lossy mends it.
void append_string(std::string& out, std::string_view s) {
    if (utf8::valid(s)) append_escaped(out, s);
    else append_escaped(out, utf8::lossy(s));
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
