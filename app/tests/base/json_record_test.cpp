#include "base/json_record.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace orvane::json {
namespace {

namespace bj = boost::json;

struct Inner {
    std::string id;
    std::optional<std::uint16_t> port;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::string name;
    std::optional<std::string> note;
    std::optional<bool> on;
    std::vector<std::string> tags;
    Inner inner;
    std::vector<Inner> more;
    bj::object rest;
    bool operator==(const Outer&) const = default;
};

constexpr auto json_record(std::type_identity<Inner>) {
    return record<Inner>("struct Inner", key("id", &Inner::id, {.required = true}), key("port", &Inner::port))
        .with_arrays();
}

constexpr auto json_record(std::type_identity<Outer>) {
    return record<Outer>("struct Outer", key("name", &Outer::name, {.required = true}),
                         key("note", &Outer::note, {.absent = Absent::null}), key("on", &Outer::on),
                         key("tags", &Outer::tags), key("inner", &Outer::inner, {.required = true}),
                         key("more", &Outer::more))
        .keeping(&Outer::rest);
}

TEST(JsonRecord, WritesInTableOrderAndReadsBack) {
    Outer o;
    o.name = "n";
    o.inner.id = "i";
    o.more = {Inner{"a", 7}};
    o.rest["x"] = 1;
    std::string text = write_text(o);
    EXPECT_EQ(text, R"({"name":"n","note":null,"tags":[],"inner":{"id":"i"},"more":[{"id":"a","port":7}],"x":1})");
    auto back = read_text<Outer>(text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, o);
    EXPECT_EQ(write_text(o, true).substr(0, 17), "{\n  \"name\": \"n\",\n");
}

TEST(JsonRecord, ValueIsWhatReadingTheTextGives) {
    Outer full;
    full.name = "n";
    full.note = "m";
    full.on = false;
    full.tags = {"a", "b"};
    full.inner = Inner{"i", 65535};
    full.more = {Inner{"a", 7}, Inner{"b", {}}};
    full.rest["x"] = bj::array{1.5, nullptr};
    Outer repeats;
    repeats.name = "first";
    repeats.rest["name"] = "later";  // a kept key that repeats a known one takes its place
    for (const auto& o : {Outer{}, full, repeats}) {
        auto read = parse(write_text(o));
        ASSERT_TRUE(read) << read.error().full();
        // Equal, and in the same key order.
        EXPECT_EQ(bj::value(to_value(o)), *read) << write_text(o);
        EXPECT_EQ(write(to_value(o)), write(*read));
    }
}

TEST(JsonRecord, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    for (const auto& c : std::vector<Case>{
             {R"({"inner":{"id":"i"},"name":"n","tags":null,"on":null,"note":null})", ""},
             {R"({"name":"n","inner":["i",7],"more":[["a",null]]})", ""},
             {R"({"name":"n","inner":["i"]})", "invalid length 1, expected struct Inner with 2 elements"},
             {R"({"name":"n","inner":["i",1,2]})", "invalid length 3, expected struct Inner with 2 elements"},
             {R"(["n"])", "invalid type: sequence, expected struct Outer"},
             {R"({"inner":{"id":"i"}})", "missing field `name`"},
             {R"({"name":"n","inner":{}})", "missing field `id`"},
             {R"({"name":"n","name":"m","inner":{"id":"i"}})", "duplicate field `name`"},
             {R"({"name":null,"inner":{"id":"i"}})", "invalid type: null, expected a string"},
             {R"({"name":"n","inner":null})", "invalid type: null, expected struct Inner"},
             {R"({"name":"n","inner":{"id":"i"},"more":[{"id":"a","port":70000}]})",
              "invalid value: integer `70000`, expected u16"},
         }) {
        auto r = read_text<Outer>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().full();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().full().rfind(c.error, 0), 0u) << c.text << ": " << r.error().full();
        }
    }
    // Unknown keys are kept in order; a repeated one keeps the later value at its first place.
    auto kept = read_text<Outer>(R"({"y":1,"name":"n","x":[1],"inner":{"id":"i"},"y":2})");
    ASSERT_TRUE(kept) << kept.error().full();
    EXPECT_EQ(write(kept->rest), R"({"y":2,"x":[1]})");
    EXPECT_TRUE(kept->tags.empty());
}

TEST(JsonRecord, BareWordingLeavesOutPositionsOfShapeErrors) {
    auto standard = read_text<Outer>(R"({"name":"n"})");
    ASSERT_FALSE(standard);
    EXPECT_EQ(standard.error().full(), "missing field `inner` at line 1 column 12");
    auto bare = read_text<Outer>(R"({"name":"n"})", Wording::bare);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().full(), "missing field `inner`");
    auto cut = read_text<Outer>(R"({"name":"n")", Wording::bare);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().full(), "incomplete JSON at line 1 column 11");
}

}  // namespace
}  // namespace orvane::json
