// The strict JSON reader (whole values, the pull reader's typed reads and skips, both wordings),
// the writer that must read back what it wrote, and the lenient accessors over what was read.
#include <boost/json/value.hpp>

#include <array>
#include <string>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

namespace {

namespace bj = boost::json;

// Reads down one value with the pull reader's typed reads, the way record readers drive it.
Status walk(json::Reader& r, int depth) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case json::Kind::null: {
            auto n = r.skip_null();
            if (!n) return fail(std::move(n.error()));
            return {};
        }
        case json::Kind::boolean: {
            auto b = r.read_bool();
            if (!b) return fail(std::move(b.error()));
            return {};
        }
        case json::Kind::number: {
            auto n = r.read_number();
            if (!n) return fail(std::move(n.error()));
            return {};
        }
        case json::Kind::string: {
            auto s = r.read_string();
            if (!s) return fail(std::move(s.error()));
            return {};
        }
        case json::Kind::array: {
            if (auto s = r.begin_array(); !s) return s;
            for (;;) {
                auto more = r.next_element();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                // Alternate between reading and skipping, so that both meet every shape.
                if (auto s = depth % 2 ? r.skip() : walk(r, depth + 1); !s) return s;
            }
        }
        case json::Kind::object: {
            if (auto s = r.begin_object(); !s) return s;
            for (;;) {
                auto more = r.next_member();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                if (auto s = depth % 2 ? walk(r, depth + 1) : r.skip(); !s) return s;
            }
        }
    }
    return {};
}

// The lenient accessors over a value, as readers of peers' JSON use them.
void lenient(const bj::value& v) {
    using namespace json::lenient;
    (void)text_of(member(v, "type"));
    (void)owned_text_at(v, "text");
    (void)true_at(v, "ok");
    (void)count_at(v, "n", 1000);
    (void)filled_text_at(&v, "id");
    (void)at_path(v, "a", "b", "c");
    if (const auto* o = v.if_object()) {
        (void)int_at(*o, "i");
        (void)unsigned_at(*o, "u");
        (void)filled_string_at(*o, "s");
        (void)object_at(*o, "o");
    }
}

}  // namespace

int fuzz_json(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);

    auto whole = json::parse(text);
    {
        json::Reader r(text);
        auto walked = walk(r, 0);
        if (walked) walked = r.finish();
        // The pull reader and the whole-value reader take the same texts.
        fuzz_check(walked.has_value() == whole.has_value(), "pull reader and parse disagree");
    }
    {
        json::Reader bare(text, json::Wording::bare);
        auto v = bare.read_value();
        Status read = v ? bare.finish() : Status(fail(std::move(v.error())));
        // The wordings differ in their messages only.
        fuzz_check(read.has_value() == whole.has_value(), "the bare wording takes other texts");
    }
    {
        json::Reader shallow(text, 4);
        (void)shallow.skip();
    }
    {
        static constexpr std::array<std::string_view, 3> kWords{"claude", "codex", "none"};
        json::Reader r(text);
        (void)r.read_name(kWords, "enum RuntimeKind");
        json::Reader w(text);
        (void)w.read_word(kWords);
        json::Reader u(text);
        (void)u.read_unsigned(UINT16_MAX, "u16");
        json::Reader i(text);
        (void)i.read_int64();
        json::Reader d(text);
        (void)d.read_double();
    }
    if (!whole) {
        (void)whole.error().full();
        return 0;
    }
    lenient(*whole);
    // What the writer makes reads back as the same value, compact and pretty.
    const std::string compact = json::write(*whole);
    auto again = json::parse(compact);
    fuzz_check(again && *again == *whole, "compact text does not read back");
    const std::string pretty_text = json::write_pretty(*whole);
    auto pretty = json::parse(pretty_text);
    fuzz_check(pretty && *pretty == *whole, "pretty text does not read back");
    // The head is the pretty text's first characters, and counts the others.
    auto [head, left] = json::write_pretty_head(*whole, 64);
    fuzz_check(pretty_text.starts_with(head), "head is not the text's beginning");
    fuzz_check(utf8::count_chars(head) + left == utf8::count_chars(pretty_text), "head and rest miscounted");
    return 0;
}

}  // namespace orvane::fuzz
