#include "store/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <limits>

namespace orvane::store::detail {

namespace bj = boost::json;

namespace {

// Builds the value like the library's own parser and notes, per object, the first key given twice.
class Handler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Handler() { stack_.reset(); }

    bj::value release() { return stack_.release(); }
    std::vector<std::pair<std::string, std::string>>& duplicates() { return duplicates_; }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        frames_.push_back(Frame{true, 0, {}, false});
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) {
        stack_.push_object(n);
        frames_.pop_back();
        ended();
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        frames_.push_back(Frame{false, 0, {}, false});
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        stack_.push_array(n);
        frames_.pop_back();
        ended();
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_chars(s);
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_key(s);
        key_.append(s.data(), s.size());
        Frame& f = frames_.back();
        if (!f.reported && std::find(f.keys.begin(), f.keys.end(), key_) != f.keys.end()) {
            f.reported = true;
            duplicates_.emplace_back(path(), key_);
        }
        f.keys.push_back(std::move(key_));
        key_.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        stack_.push_string(s);
        ended();
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        stack_.push_int64(i);
        ended();
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        stack_.push_uint64(u);
        ended();
        return true;
    }
    bool on_double(double d, bj::string_view, bj::error_code&) {
        stack_.push_double(d);
        ended();
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        stack_.push_bool(b);
        ended();
        return true;
    }
    bool on_null(bj::error_code&) {
        stack_.push_null();
        ended();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    struct Frame {
        bool object;
        std::size_t index;
        std::vector<std::string> keys;
        bool reported;
    };

    // A value inside an array moves the array's position on.
    void ended() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }

    // The path of the innermost open object.
    std::string path() const {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            out += '/';
            out += f.object ? f.keys.back() : std::to_string(f.index);
        }
        return out;
    }

    bj::value_stack stack_;
    std::vector<Frame> frames_;
    std::string key_;
    std::vector<std::pair<std::string, std::string>> duplicates_;
};

std::string where(std::string_view text, std::size_t offset) {
    auto upto = text.substr(0, std::min(offset, text.size()));
    auto line = std::count(upto.begin(), upto.end(), '\n') + 1;
    auto last = upto.rfind('\n');
    auto column = last == std::string_view::npos ? upto.size() : upto.size() - last - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Document> parse_document(std::string_view text) {
    bj::parse_options opt;
    opt.max_depth = 127;
    bj::basic_parser<Handler> p(opt);
    bj::error_code ec;
    std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return fail(ec.message() + where(text, used));
    for (std::size_t i = used; i < text.size(); ++i)
        if (!json_space(text[i])) return fail("trailing characters" + where(text, i));
    Document doc;
    doc.value = p.handler().release();
    doc.duplicates = std::move(p.handler().duplicates());
    return doc;
}

std::string describe(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case bj::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case bj::kind::double_: return "floating point `" + std::to_string(v.get_double()) + "`";
        case bj::kind::string: return "string \"" + std::string(v.get_string()) + "\"";
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    return "value";
}

Error invalid_type(const bj::value& v, std::string_view expected) {
    return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

namespace {
Error invalid_value(const bj::value& v, std::string_view expected) {
    return Error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}
}  // namespace

Status convert(const bj::value& v, std::int64_t& out) {
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    if (v.is_uint64()) return fail(invalid_value(v, "i64"));
    return fail(invalid_type(v, "i64"));
}

Status convert(const bj::value& v, std::uint64_t& out) {
    if (v.is_uint64()) {
        out = v.get_uint64();
        return {};
    }
    if (v.is_int64()) {
        if (v.get_int64() < 0) return fail(invalid_value(v, "u64"));
        out = static_cast<std::uint64_t>(v.get_int64());
        return {};
    }
    return fail(invalid_type(v, "u64"));
}

Status convert(const bj::value& v, std::uint32_t& out) {
    if (!v.is_int64() && !v.is_uint64()) return fail(invalid_type(v, "u32"));
    bool fits = v.is_int64() ? (v.get_int64() >= 0 && v.get_int64() <= std::numeric_limits<std::uint32_t>::max())
                             : v.get_uint64() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) return fail(invalid_value(v, "u32"));
    out = static_cast<std::uint32_t>(v.is_int64() ? static_cast<std::uint64_t>(v.get_int64()) : v.get_uint64());
    return {};
}

Status convert(const bj::value& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
}

Status convert(const bj::value& v, bj::value& out) {
    out = v;
    return {};
}

Result<Fields> Fields::match(const Document& doc, const bj::value& v, const std::string& path, std::string_view name,
                             std::initializer_list<std::string_view> keys) {
    Fields f;
    f.path_ = path;
    f.keys_.assign(keys.begin(), keys.end());
    f.slots_.assign(keys.size(), nullptr);
    if (v.is_object()) {
        for (const auto& [p, key] : doc.duplicates)
            if (p == path && std::find(f.keys_.begin(), f.keys_.end(), key) != f.keys_.end())
                return fail("duplicate field `" + key + "`");
        for (const auto& m : v.get_object()) {
            auto it = std::find(f.keys_.begin(), f.keys_.end(), std::string_view(m.key()));
            if (it != f.keys_.end()) f.slots_[static_cast<std::size_t>(it - f.keys_.begin())] = &m.value();
        }
        return f;
    }
    std::string expected = "struct " + std::string(name);
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() != keys.size())
            return fail("invalid length " + std::to_string(a.size()) + ", expected " + expected + " with " +
                        std::to_string(keys.size()) + " elements");
        f.array_form_ = true;
        for (std::size_t i = 0; i < a.size(); ++i) f.slots_[i] = &a[i];
        return f;
    }
    return fail(invalid_type(v, expected));
}

std::string Fields::path(std::size_t i) const {
    return path_ + "/" + (array_form_ ? std::to_string(i) : std::string(keys_[i]));
}

Result<std::size_t> one_of(const bj::value& v, std::initializer_list<std::string_view> words) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    std::string_view s(v.get_string().data(), v.get_string().size());
    std::size_t i = 0;
    for (auto w : words) {
        if (w == s) return i;
        ++i;
    }
    std::string expected;
    i = 0;
    for (auto w : words) {
        if (i > 0) expected += i + 1 == words.size() ? (words.size() > 2 ? ", or " : " or ") : ", ";
        expected += "`" + std::string(w) + "`";
        ++i;
    }
    return fail("unknown variant `" + std::string(s) + "`, expected " + expected);
}

}  // namespace orvane::store::detail
