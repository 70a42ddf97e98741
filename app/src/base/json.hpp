#pragma once
// Strict JSON: a pull reader that typed record readers drive, and a writer for our layouts.
//
// The reader takes RFC 8259 JSON and nothing more: no byte-order mark, comments, trailing
// commas, raw control characters in strings or invalid UTF-8; objects and arrays nest at most
// 127 levels (the outermost counting as one). Every error ends with " at line L column C".
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace boost::json {
class value_stack;
}

namespace orvane::json {

// What the next value is, told by its first character.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A number as written: an integer without fraction or exponent that fits 64 bits stays an
// integer (signed when it fits, else unsigned); every other number is a double.
struct Number {
    enum class Type : std::uint8_t { int64, uint64, double_ };
    Type type = Type::int64;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};

// How a reader words its errors. `standard` is its own wording: every error ends with the
// position. `bare` is the wording the store's records have always had: errors about a value's
// type, a key or a length carry no position, doubles show six decimals, strings stand unescaped,
// a list of words reads "`a`, `b`, or `c`", a text that ends early is "incomplete JSON", and the
// column of trailing characters is the count of characters before them.
enum class Wording : std::uint8_t { standard, bare };

class Reader {
public:
    static constexpr std::size_t kMaxDepth = 127;

    explicit Reader(std::string_view text, std::size_t max_depth = kMaxDepth) noexcept
        : text_(text), max_depth_(max_depth) {}
    Reader(std::string_view text, Wording wording) noexcept : text_(text), max_depth_(kMaxDepth), wording_(wording) {}

    // The kind of the next value (white space skipped first); an error at the end of the text
    // or on a character that starts no value.
    Result<Kind> peek();

    // Objects: begin_object(), then next_member() until it answers false (the closing brace is
    // read then). After each true answer key() names the member, and its value must be read or
    // skipped before the next call.
    // `what` names the expected type in errors ("struct RawHttp").
    Status begin_object(std::string_view what = "a map");
    Result<bool> next_member();
    // The current member's key, decoded; valid until the next key is read.
    std::string_view key() const { return key_; }

    // Arrays: begin_array(), then next_element() until it answers false; each true answer is
    // followed by reading or skipping one value.
    Status begin_array(std::string_view what = "a sequence");
    Result<bool> next_element();

    // A string, decoded; the view is valid until the next string is read.
    Result<std::string_view> read_string();
    Result<bool> read_bool();
    Result<Number> read_number();
    // An integer in [0, max]; `expected` names the type in errors ("u16", "u32").
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    Result<std::int64_t> read_int64();
    // Any number, as a double.
    Result<double> read_double();
    // Reads a null when one comes next and answers whether it did.
    Result<bool> skip_null();
    // Passes over one value, which must still be well-formed.
    Status skip();
    // One value of any kind. An object's repeated key keeps the later value at the place of its
    // first occurrence.
    Result<boost::json::value> read_value();
    // A name out of `names`, written as a string or as an object whose only key is the name and
    // whose value is null; answers its index. `what` names the type in errors.
    Result<std::size_t> read_name(std::span<const std::string_view> names, std::string_view what);
    // A string that must be one of `words`; answers its index.
    Result<std::size_t> read_word(std::span<const std::string_view> words);
    // Only white space may follow the value read.
    Status finish();

    // An error about the value at the reader's position (a type, a key, a length: the wording
    // decides whether the position follows).
    Error error(std::string message) const;
    // "invalid type: <what comes next>, expected <expected>"; reads the offending value to describe it.
    Error invalid_type(std::string_view expected);
    Error missing_field(std::string_view key) const;
    Error duplicate_field(std::string_view key) const;

    std::size_t offset() const { return pos_; }

private:
    Error error_at(std::size_t end, std::string message) const;
    // Steps over white space; answers whether a character follows. Inline: it runs before every token.
    bool skip_space() {
        for (; pos_ < text_.size(); ++pos_) {
            char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
        }
        return false;
    }
    Status enter();
    Result<std::string_view> scan_string(std::string& buffer);
    Status string_tail(std::string& buffer, std::size_t start);
    Result<Number> scan_number();
    Status literal(std::string_view word);
    Status build(boost::json::value_stack& st);
    Status skip_value();
    Result<bool> next_in(char close, const char* eof, const char* expected);
    Result<std::string_view> open_key();
    Error describe_next(std::string_view prefix, std::string_view expected);
    std::string describe(const Number& n) const;
    Error unknown_word(std::string_view word, std::span<const std::string_view> words) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    Wording wording_ = Wording::standard;
    // True right after an opening brace or bracket: no comma may come before the first member.
    bool first_ = false;
    std::string_view key_;
    std::string key_buffer_;
    std::string string_buffer_;
};

// Reads an object (`what` names it in errors) whose known keys are `keys` (at most 64): each known key is handed to
// `on_known(index)` exactly once (a second occurrence is "duplicate field"), every other key to
// `on_other(key)`; both read the member's value. After the closing brace the first required key
// that did not come, in the order of `keys`, is "missing field".
struct Field {
    std::string_view name;
    bool required = false;
};

template <class OnKnown, class OnOther>
Status read_fields(Reader& r, std::string_view what, std::span<const Field> keys, OnKnown&& on_known,
                   OnOther&& on_other) {
    if (auto s = r.begin_object(what); !s) return s;
    std::uint64_t seen = 0;
    std::size_t next = 0;
    for (;;) {
        auto more = r.next_member();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        std::string_view key = r.key();
        // Our own records come in key order: the key after the last one is tried first.
        // Keys are short: compared in place rather than through a library call.
        auto same = [key](std::string_view name) {
            if (name.size() != key.size()) return false;
            for (std::size_t k = 0; k < name.size(); ++k)
                if (name[k] != key[k]) return false;
            return true;
        };
        std::size_t i = next;
        if (i >= keys.size() || !same(keys[i].name))
            for (i = 0; i < keys.size() && !same(keys[i].name);) ++i;
        next = i + 1;
        Status s;
        if (i == keys.size()) {
            s = on_other(key);
        } else {
            if (seen & (std::uint64_t{1} << i)) return fail(r.duplicate_field(key));
            seen |= std::uint64_t{1} << i;
            s = on_known(i);
        }
        if (!s) return s;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].required && !(seen & (std::uint64_t{1} << i))) return fail(r.missing_field(keys[i].name));
    return {};
}

// Strict JSON: one value, nesting at most 127 levels; errors end with "at line L column C".
Result<boost::json::value> parse(std::string_view text);

// Writes JSON text, one call a token: compact, or in the two-space layout (a member or element a
// line, two spaces a level, empty containers as {} and []). The writer puts the commas, line
// breaks and indentation; the caller keeps the calls well nested. Keys and strings that are not
// UTF-8 are mended (see append_string): whatever a value holds, the text is JSON.
class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
    // Writes only the text's first `keep` characters and counts the others (`left_out`): a huge
    // or deeply indented value costs no memory past the cut.
    Writer(std::string& out, bool pretty, std::size_t keep) : out_(out), pretty_(pretty), room_(keep), limited_(true) {}
    // The characters of the text past `keep`, counted but not written.
    std::size_t left_out() const { return left_out_; }

    void begin_object() { open('{'); }
    // A member's key; its value is written next.
    void key(std::string_view k);
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void null();
    void boolean(bool b);
    void integer(std::int64_t n);
    void integer(std::uint64_t n);
    // The shortest form that reads back the same (see append_double).
    void number(double d);
    void string(std::string_view s);
    void value(const boost::json::value& v);
    void value(const boost::json::object& o);
    void value(const boost::json::array& a);
    // A value already written as compact JSON, put as it stands: for a text written once and
    // used in many texts. Its lines are not indented, so a pretty writer shows it on one line.
    void raw(std::string_view json);

private:
    void before_value();
    void newline(int level);
    void open(char c);
    void close(char c);
    // Every piece of text goes out through these, which keep to the limit when there is one.
    void put(std::string_view piece);
    void put_limited(std::string_view piece);
    void spaces(std::size_t count);
    // A piece made by `make(std::string&)`, which appends it.
    template <class Make>
    void put_made(Make&& make);

    std::string& out_;
    const bool pretty_;
    // With a limit: the characters that may still be written, and those counted past it.
    std::size_t room_ = 0;
    const bool limited_ = false;
    std::size_t left_out_ = 0;
    std::string scratch_;
    int level_ = 0;
    // Nothing written yet in the container just opened.
    bool first_ = false;
    // A key was written and its value comes next.
    bool after_key_ = false;
};

// Compact text.
std::string write(const boost::json::value& v);
// Two spaces a level, a member a line, empty containers as {} and [].
std::string write_pretty(const boost::json::value& v);
// The first `keep` characters of `write_pretty` and the count of the others, without writing them.
std::pair<std::string, std::size_t> write_pretty_head(const boost::json::value& v, std::size_t keep);

// Appends a JSON string with the escapes of our writer; bytes that are not UTF-8 become U+FFFD,
// as utf8::lossy has it, so that what is written is always JSON.
void append_string(std::string& out, std::string_view s);
// Appends a double in the shortest form that reads back the same, always with a fraction or an
// exponent (30 is "30.0"); non-finite values are null.
void append_double(std::string& out, double d);

}  // namespace orvane::json
