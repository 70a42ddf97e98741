#include "store/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <limits>

namespace orvane::store::detail {

namespace bj = boost::json;

namespace {

// A scalar as the parser hands it over.
struct Scalar {
    enum class Kind { Null, Bool, Int, Uint, Double, String };
    explicit Scalar(Kind k) : kind(k) {}
    Kind kind;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string_view s;
};

std::string describe(const Scalar& v) {
    switch (v.kind) {
        case Scalar::Kind::Null: return "null";
        case Scalar::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
        case Scalar::Kind::Uint: return "integer `" + std::to_string(v.u) + "`";
        case Scalar::Kind::Double: return "floating point `" + std::to_string(v.d) + "`";
        case Scalar::Kind::String: return "string \"" + std::string(v.s) + "\"";
    }
    return "value";
}

std::string expectation(const Field& f) {
    switch (f.type) {
        case Field::Type::I64: return "i64";
        case Field::Type::U64: return "u64";
        case Field::Type::U32: return "u32";
        case Field::Type::Text:
        case Field::Type::Word: return "a string";
        case Field::Type::Records: return "a sequence";
        case Field::Type::Any: return "any value";
    }
    return "a value";
}

std::string words_expected(std::span<const std::string_view> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? (words.size() > 2 ? ", or " : " or ") : ", ";
        out += "`" + std::string(words[i]) + "`";
    }
    return out;
}

// Builds the records as the parser reads the text; the first fault stops it with its message.
class Decoder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    void start(const Schema& schema, bool list) {
        schema_ = &schema;
        list_root_ = list;
        frames_.clear();
        root_ = Record{};
        roots_.clear();
        error_.clear();
        buf_.clear();
    }
    const std::string& error() const { return error_; }
    Record& root() { return root_; }
    std::vector<Record>& roots() { return roots_; }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code& ec) { return open(true, ec); }
    bool on_array_begin(bj::error_code& ec) { return open(false, ec); }
    bool on_object_end(std::size_t n, bj::error_code& ec) { return close(true, n, ec); }
    bool on_array_end(std::size_t n, bj::error_code& ec) { return close(false, n, ec); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (capturing()) capture_.push_chars(s);
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        buf_.append(s.data(), s.size());
        bool ok = key(ec, s);
        buf_.clear();
        return ok;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (capturing()) capture_.push_chars(s);
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (capturing()) {
            capture_.push_string(s);
            buf_.clear();
            return true;
        }
        buf_.append(s.data(), s.size());
        Scalar v(Scalar::Kind::String);
        v.s = buf_;
        bool ok = scalar(v, ec);
        buf_.clear();
        return ok;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
        if (capturing()) return capture_.push_int64(i), true;
        Scalar v(Scalar::Kind::Int);
        v.i = i;
        return scalar(v, ec);
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
        if (capturing()) return capture_.push_uint64(u), true;
        Scalar v(Scalar::Kind::Uint);
        v.u = u;
        return scalar(v, ec);
    }
    bool on_double(double d, bj::string_view, bj::error_code& ec) {
        if (capturing()) return capture_.push_double(d), true;
        Scalar v(Scalar::Kind::Double);
        v.d = d;
        return scalar(v, ec);
    }
    bool on_bool(bool b, bj::error_code& ec) {
        if (capturing()) return capture_.push_bool(b), true;
        Scalar v(Scalar::Kind::Bool);
        v.b = b;
        return scalar(v, ec);
    }
    bool on_null(bj::error_code& ec) {
        if (capturing()) return capture_.push_null(), true;
        return scalar(Scalar(Scalar::Kind::Null), ec);
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    struct Frame {
        enum class Kind { Object, Array, List, Capture, Skip };
        explicit Frame(Kind k) : kind(k) {}
        Kind kind;
        const Schema* schema = nullptr;
        Record* record = nullptr;
        std::vector<Record>* list = nullptr;
        int field = -1;           // Object: the field of the current key (-1: unknown)
        std::size_t count = 0;    // Array: elements so far
        std::uint32_t seen = 0;   // Object: the fields given
        int depth = 0;            // Capture and Skip: open containers
    };

    bool capturing() const { return !frames_.empty() && frames_.back().kind == Frame::Kind::Capture; }

    bool fail(bj::error_code& ec, std::string message) {
        error_ = std::move(message);
        ec = bj::error::syntax;  // stops the parser; the message above is the one reported
        return false;
    }

    // Where the value that starts now goes: a field of a record, an element of a list, or the top.
    struct Target {
        const Field* field = nullptr;  // null: skipped, or an element of a list
        Slot* slot = nullptr;
        const Schema* element = nullptr;  // an element of a list of these, or the top record
        std::vector<Record>* list = nullptr;
        bool skip = false;
    };

    Target target() {
        if (frames_.empty()) {
            Target t;
            t.element = schema_;
            return t;
        }
        Frame& f = frames_.back();
        Target t;
        if (f.kind == Frame::Kind::List) {
            t.element = f.schema;
            t.list = f.list;
            return t;
        }
        int index = f.kind == Frame::Kind::Object ? f.field : static_cast<int>(f.count++);
        if (index < 0 || index >= static_cast<int>(f.schema->fields.size())) {
            t.skip = true;
            return t;
        }
        t.field = &f.schema->fields[static_cast<std::size_t>(index)];
        t.slot = &f.record->slots[static_cast<std::size_t>(index)];
        return t;
    }

    void push_record(const Schema& schema, Record& r, bool object) {
        r.slots.assign(schema.fields.size(), Slot{});
        Frame f(object ? Frame::Kind::Object : Frame::Kind::Array);
        f.schema = &schema;
        f.record = &r;
        frames_.push_back(f);
    }

    bool open(bool object, bj::error_code& ec) {
        if (!frames_.empty()) {
            Frame& top = frames_.back();
            if (top.kind == Frame::Kind::Capture || top.kind == Frame::Kind::Skip) {
                ++top.depth;
                return true;
            }
        }
        if (frames_.empty() && list_root_) {
            if (!object) {
                Frame f(Frame::Kind::List);
                f.schema = schema_;
                f.list = &roots_;
                frames_.push_back(f);
                return true;
            }
            return fail(ec, "invalid type: map, expected a sequence");
        }
        Target t = target();
        if (t.skip) {
            Frame f(Frame::Kind::Skip);
            f.depth = 1;
            frames_.push_back(f);
            return true;
        }
        if (!t.field) {  // the top record, or an element of a list
            Record& r = t.list ? t.list->emplace_back() : root_;
            push_record(*t.element, r, object);
            return true;
        }
        switch (t.field->type) {
            case Field::Type::Any: {
                capture_.reset();
                Frame f(Frame::Kind::Capture);
                f.depth = 1;
                frames_.push_back(f);
                capture_slot_ = t.slot;
                return true;
            }
            case Field::Type::Records:
                if (object) return fail(ec, "invalid type: map, expected a sequence");
                {
                    *t.slot = std::vector<Record>{};
                    Frame f(Frame::Kind::List);
                    f.schema = t.field->records;
                    f.list = &std::get<std::vector<Record>>(*t.slot);
                    frames_.push_back(f);
                }
                return true;
            default:
                return fail(ec, std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                                    expectation(*t.field));
        }
    }

    bool close(bool object, std::size_t n, bj::error_code& ec) {
        Frame& f = frames_.back();
        switch (f.kind) {
            case Frame::Kind::Capture:
                if (object)
                    capture_.push_object(n);
                else
                    capture_.push_array(n);
                if (--f.depth == 0) {  // the free value is whole
                    *capture_slot_ = capture_.release();
                    frames_.pop_back();
                }
                return true;
            case Frame::Kind::Skip:
                if (--f.depth == 0) frames_.pop_back();
                return true;
            case Frame::Kind::List:
                frames_.pop_back();
                return true;
            case Frame::Kind::Array:
                if (f.count != f.schema->fields.size())
                    return fail(ec, "invalid length " + std::to_string(f.count) + ", expected struct " +
                                        std::string(f.schema->name) + " with " + std::to_string(f.schema->fields.size()) +
                                        " elements");
                frames_.pop_back();
                return true;
            case Frame::Kind::Object:
                for (std::size_t i = 0; i < f.schema->fields.size(); ++i)
                    if (f.schema->fields[i].required && !(f.seen & (1u << i)))
                        return fail(ec, "missing field `" + std::string(f.schema->fields[i].key) + "`");
                frames_.pop_back();
                return true;
        }
        return true;
    }

    bool key(bj::error_code& ec, bj::string_view last) {
        Frame& f = frames_.back();
        if (f.kind == Frame::Kind::Capture) {
            capture_.push_key(last);
            return true;
        }
        if (f.kind != Frame::Kind::Object) return true;  // inside a skipped value
        f.field = -1;
        for (std::size_t i = 0; i < f.schema->fields.size(); ++i) {
            if (f.schema->fields[i].key != buf_) continue;
            if (f.seen & (1u << i)) return fail(ec, "duplicate field `" + buf_ + "`");
            f.seen |= 1u << i;
            f.field = static_cast<int>(i);
            break;
        }
        return true;
    }

    bool scalar(const Scalar& v, bj::error_code& ec) {
        if (!frames_.empty() && frames_.back().kind == Frame::Kind::Skip) return true;
        if (frames_.empty() && list_root_) return fail(ec, "invalid type: " + describe(v) + ", expected a sequence");
        Target t = target();
        if (t.skip) return true;
        if (!t.field)
            return fail(ec, "invalid type: " + describe(v) + ", expected struct " + std::string(t.element->name));
        const Field& f = *t.field;
        if (v.kind == Scalar::Kind::Null) {
            if (f.required) return fail(ec, "invalid type: null, expected " + expectation(f));
            return true;  // absent
        }
        auto wrong_type = [&] { return fail(ec, "invalid type: " + describe(v) + ", expected " + expectation(f)); };
        auto wrong_value = [&] { return fail(ec, "invalid value: " + describe(v) + ", expected " + expectation(f)); };
        switch (f.type) {
            case Field::Type::I64:
                if (v.kind == Scalar::Kind::Int) {
                    *t.slot = v.i;
                    return true;
                }
                return v.kind == Scalar::Kind::Uint ? wrong_value() : wrong_type();
            case Field::Type::U64:
            case Field::Type::U32: {
                std::uint64_t u = 0;
                if (v.kind == Scalar::Kind::Uint) {
                    u = v.u;
                } else if (v.kind == Scalar::Kind::Int) {
                    if (v.i < 0) return wrong_value();
                    u = static_cast<std::uint64_t>(v.i);
                } else {
                    return wrong_type();
                }
                if (f.type == Field::Type::U32 && u > std::numeric_limits<std::uint32_t>::max()) return wrong_value();
                *t.slot = u;
                return true;
            }
            case Field::Type::Text:
                if (v.kind != Scalar::Kind::String) return wrong_type();
                *t.slot = std::string(v.s);
                return true;
            case Field::Type::Word: {
                if (v.kind != Scalar::Kind::String) return wrong_type();
                auto it = std::find(f.words.begin(), f.words.end(), v.s);
                if (it == f.words.end())
                    return fail(ec, "unknown variant `" + std::string(v.s) + "`, expected " + words_expected(f.words));
                *t.slot = WordIndex{static_cast<std::size_t>(it - f.words.begin())};
                return true;
            }
            case Field::Type::Records: return wrong_type();
            case Field::Type::Any:
                *t.slot = scalar_value(v);
                return true;
        }
        return true;
    }

    static bj::value scalar_value(const Scalar& v) {
        switch (v.kind) {
            case Scalar::Kind::Bool: return bj::value(v.b);
            case Scalar::Kind::Int: return bj::value(v.i);
            case Scalar::Kind::Uint: return bj::value(v.u);
            case Scalar::Kind::Double: return bj::value(v.d);
            case Scalar::Kind::String: return bj::value(bj::string_view(v.s.data(), v.s.size()));
            case Scalar::Kind::Null: break;
        }
        return bj::value(nullptr);
    }

private:
    const Schema* schema_ = nullptr;
    bool list_root_ = false;
    std::vector<Frame> frames_;
    Record root_;
    std::vector<Record> roots_;
    bj::value_stack capture_;
    Slot* capture_slot_ = nullptr;
    std::string buf_;
    std::string error_;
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

namespace {

// Parses with one parser a thread, reused so that its stacks keep their capacity.
template <class Take>
auto parse(std::string_view text, const Schema& schema, bool list, Take take) -> decltype(take(std::declval<Decoder&>())) {
    static const bj::parse_options options = [] {
        bj::parse_options o;
        o.max_depth = 127;
        return o;
    }();
    thread_local bj::basic_parser<Decoder> p(options);
    p.reset();
    p.handler().start(schema, list);
    bj::error_code ec;
    std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        if (!p.handler().error().empty()) return fail(p.handler().error());
        return fail(ec.message() + where(text, used));
    }
    for (std::size_t i = used; i < text.size(); ++i)
        if (!json_space(text[i])) return fail("trailing characters" + where(text, i));
    return take(p.handler());
}

}  // namespace

Result<Record> read_record(std::string_view text, const Schema& schema) {
    return parse(text, schema, false, [](Decoder& d) -> Result<Record> { return std::move(d.root()); });
}

Result<std::vector<Record>> read_records(std::string_view text, const Schema& schema) {
    return parse(text, schema, true, [](Decoder& d) -> Result<std::vector<Record>> { return std::move(d.roots()); });
}

}  // namespace orvane::store::detail
