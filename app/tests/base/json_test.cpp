#include "base/json.hpp"
#include "base/utf8.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>

namespace orvane::json {
namespace {

namespace bj = boost::json;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, Accepts) {
    struct Case {
        std::string text;
        std::string compact;  // as our writer gives it back
    } cases[] = {
        {" {\"b\":1,\"a\":[true,false,null]} \n", R"({"b":1,"a":[true,false,null]})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // later value, first place
        {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
        {"\"\xE4\xB8\xAD\xE6\x96\x87\"", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
        // Escapes and non-ASCII text after long plain runs, in and out.
        {"\"0123456789abcdef\\t0123456789abcdef\xC3\xA9 0123456789\\u0001xyz\\\"\"",
         "\"0123456789abcdef\\t0123456789abcdef\xC3\xA9 0123456789\\u0001xyz\\\"\""},
        {"[0,-0,12,-9223372036854775808,9223372036854775807,18446744073709551615]",
         "[0,0,12,-9223372036854775808,9223372036854775807,18446744073709551615]"},
        {"[18446744073709551616,0.5,-1.5e3,1E2,30.0,1e-400]", "[18446744073709551616.0,0.5,-1500.0,100.0,30.0,0.0]"},
        // Underflows read as zero however far below the smallest double they stand.
        {"[1e-99999999999999999999,-1e-99999999999999999999,123e-9223372036854775807,0e99999999999999999999]",
         "[0.0,-0.0,0.0,0.0]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {nested(127), nested(127)},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().full();
        EXPECT_EQ(write(*v), c.compact) << c.text;
    }
}

TEST(JsonParse, KeepsIntegerAndDoubleApart) {
    auto v = parse("[1,1.0,-1,18446744073709551615]");
    ASSERT_TRUE(v);
    const auto& a = v->as_array();
    EXPECT_TRUE(a[0].is_int64());
    EXPECT_TRUE(a[1].is_double());
    EXPECT_TRUE(a[2].is_int64());
    EXPECT_TRUE(a[3].is_uint64());
}

TEST(JsonParse, Refuses) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"// note\n{}", "expected value at line 1 column 1"},
        {"{\"a\":1 /* x */}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "stream did not contain valid UTF-8 at line 1 column 2"},
        {"\"\xC3\"", "stream did not contain valid UTF-8"},
        {"\"\xED\xA0\x80\"", "stream did not contain valid UTF-8"},  // an encoded surrogate
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape"},
        {"\"\\ud800\"", "unexpected end of hex escape"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range"},
        {"1e99999999999999999999", "number out of range"},
        {"0.001e9223372036854775807", "number out of range"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"nul", "EOF while parsing a value"},
        {"NaN", "expected value"},
        {"'a'", "expected value"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {[] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += R"({"a":)";
             return s;
         }(),
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_NE(v.error().message().find(c.message), std::string::npos)
            << c.text << ": got " << v.error().message() << ", want " << c.message;
    }
}

// A small typed record driven through the pull reader, as the configuration reader does.
struct Record {
    std::string id;
    std::optional<std::uint64_t> port;
    std::optional<std::int64_t> at;
    std::optional<double> minutes;
    std::optional<bool> on;
    std::optional<std::size_t> kind;
    bj::object other;
};

constexpr std::array<std::string_view, 2> kKinds{"claude", "codex"};
constexpr std::array<Field, 6> kRecordKeys{{{"id", true}, {"port"}, {"at"}, {"minutes"}, {"on"}, {"kind"}}};

Result<Record> read_record(std::string_view text) {
    Reader r(text);
    Record rec;
    auto s = read_fields(
        r, "struct Record", kRecordKeys,
        [&](std::size_t i) -> Status {
            if (i != 0) {
                auto null = r.skip_null();
                if (!null) return fail(std::move(null.error()));
                if (*null) return {};
            }
            switch (i) {
                case 0: {
                    auto v = r.read_string();
                    if (!v) return fail(std::move(v.error()));
                    rec.id = *v;
                    return {};
                }
                case 1: {
                    auto v = r.read_unsigned(65535, "u16");
                    if (!v) return fail(std::move(v.error()));
                    rec.port = *v;
                    return {};
                }
                case 2: {
                    auto v = r.read_int64();
                    if (!v) return fail(std::move(v.error()));
                    rec.at = *v;
                    return {};
                }
                case 3: {
                    auto v = r.read_double();
                    if (!v) return fail(std::move(v.error()));
                    rec.minutes = *v;
                    return {};
                }
                case 4: {
                    auto v = r.read_bool();
                    if (!v) return fail(std::move(v.error()));
                    rec.on = *v;
                    return {};
                }
                default: {
                    auto v = r.read_name(kKinds, "enum RuntimeKind");
                    if (!v) return fail(std::move(v.error()));
                    rec.kind = *v;
                    return {};
                }
            }
        },
        [&](std::string_view key) -> Status {
            std::string k(key);
            auto v = r.read_value();
            if (!v) return fail(std::move(v.error()));
            rec.other[k] = std::move(*v);
            return {};
        });
    if (!s) return fail(std::move(s.error()));
    if (auto f = r.finish(); !f) return fail(std::move(f.error()));
    return rec;
}

TEST(JsonReader, TypedRecord) {
    auto rec = read_record(
        R"({"x":{"b":1,"a":2},"id":"p\n1","port":4750,"at":-5,"minutes":30,"on":false,"kind":{"codex":null},"x":[1]})");
    ASSERT_TRUE(rec) << rec.error().full();
    EXPECT_EQ(rec->id, "p\n1");
    EXPECT_EQ(rec->port, 4750u);
    EXPECT_EQ(rec->at, -5);
    EXPECT_EQ(rec->minutes, 30.0);
    EXPECT_EQ(rec->on, false);
    EXPECT_EQ(rec->kind, 1u);
    EXPECT_EQ(write(rec->other), R"({"x":[1]})");

    auto nulls = read_record(R"({"id":"a","port":null,"kind":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->port);
    EXPECT_FALSE(nulls->kind);
}

TEST(JsonReader, TypedRecordRefusals) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"port":1})", "missing field `id` at line 1 column 10"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
        {R"({"id":"a","on":null,"on":true})", "duplicate field `on`"},
        {R"({"id":null})", "invalid type: null, expected a string"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"id":"a","port":2.0})", "invalid type: floating point `2.0`, expected u16"},
        {R"({"id":"a","port":"1"})", "invalid type: string \"1\", expected u16"},
        {R"({"id":"a","at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"a","on":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"a","kind":"Claude"})", "unknown variant `Claude`, expected one of `claude`, `codex`"},
        {R"({"id":"a","kind":" claude"})", "unknown variant ` claude`"},
        {R"({"id":"a","kind":{"claude":true}})", "invalid type: boolean `true`, expected null"},
        {R"({"id":"a","kind":{"claude":null,"codex":null}})", "expected `}`"},
        {R"({"id":"a","kind":{}})", "invalid length 0"},
        {R"({"id":"a","kind":["claude"]})", "invalid type: sequence, expected enum RuntimeKind"},
        {R"([])", "invalid type: sequence, expected struct Record"},
        {R"(null)", "invalid type: null, expected struct Record"},
        {R"({"id":"a"} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto rec = read_record(c.text);
        ASSERT_FALSE(rec) << c.text;
        EXPECT_NE(rec.error().message().find(c.message), std::string::npos)
            << c.text << ": got " << rec.error().message() << ", want " << c.message;
    }
}

TEST(JsonReader, SkipStillChecksAndCountsDepth) {
    auto skip_all = [](std::string_view text) {
        Reader r(text);
        Status s = r.skip();
        if (s) s = r.finish();
        return s;
    };
    EXPECT_TRUE(skip_all(R"({"a":[1,{"b":"\u00e9"},null,true]})"));
    EXPECT_FALSE(skip_all(R"({"a":[1,]})"));
    EXPECT_FALSE(skip_all("{\"a\":\"\xFF\"}"));
    EXPECT_TRUE(skip_all(nested(127)));
    auto deep = skip_all(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWrite, Doubles) {
    struct Case {
        double d;
        std::string text;
    } cases[] = {
        {30, "30.0"}, {0.5, "0.5"}, {0.1, "0.1"}, {-2, "-2.0"}, {1e300, "1e+300"}, {1.5e-7, "1.5e-07"},
        {std::nan(""), "null"}, {HUGE_VAL, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.d);
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonWrite, PrettyLayout) {
    auto v = parse(R"({"a":{},"b":[],"c":[1,{"d":"e\u0001"}],"f":0.1})");
    ASSERT_TRUE(v);
    EXPECT_EQ(write_pretty(*v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [],\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": \"e\\u0001\"\n"
              "    }\n"
              "  ],\n"
              "  \"f\": 0.1\n"
              "}");
}

TEST(JsonWrite, TextThatIsNotUtf8IsMendedAndNulIsEscaped) {
    // Each byte that starts no valid sequence becomes U+FFFD, as utf8::lossy has it; escapes and
    // valid characters around it stay.
    struct Case {
        std::string text;
        std::string written;  // without the quotes
    } cases[] = {
        {"bad\xff", "bad\uFFFD"},
        {"\xc3(", "\uFFFD("},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\xff\"\n\x01", "\uFFFD\\\"\\n\\u0001"},
        {"中文\xe4\xb8", "中文\uFFFD\uFFFD"},
        {"中文 ok é", "中文 ok é"},
    };
    for (const auto& c : cases) {
        const std::string quoted = '"' + c.written + '"';
        std::string out;
        append_string(out, c.text);
        EXPECT_EQ(out, quoted) << c.written;
        // The same text as a key and as a value, compact and pretty, reads back strictly.
        const bj::value v = bj::object{{c.text, c.text}};
        EXPECT_EQ(write(v), "{" + quoted + ":" + quoted + "}");
        EXPECT_EQ(write_pretty(v), "{\n  " + quoted + ": " + quoted + "\n}");
        auto back = parse(write(v));
        ASSERT_TRUE(back) << c.written << ": " << back.error().full();
        const std::string mended = utf8::lossy(c.text);
        EXPECT_EQ(back->as_object().at(mended), bj::value(mended)) << c.written;
    }
}

TEST(JsonWrite, PrettyHeadIsThePrettyTextCutAndCounted) {
    // Every kind of token, multi-byte characters in keys and strings, indentation three levels deep.
    auto v = parse(R"({"é":[1,-2,3.5,true,false,null,{"ключ":"значение","x":[[]]}],"s":"a\"b\u00e9c","u":18446744073709551615})");
    ASSERT_TRUE(v);
    const std::string whole = write_pretty(*v);
    const std::size_t chars = utf8::count_chars(whole);
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{14}, std::size_t{40},
                             chars - 1, chars, chars + 1, std::size_t{100'000}}) {
        auto [head, more] = write_pretty_head(*v, keep);
        EXPECT_EQ(head, utf8::first_chars(whole, keep)) << keep;
        EXPECT_EQ(more, chars - utf8::count_chars(head)) << keep;
    }
}

}  // namespace
}  // namespace orvane::json
