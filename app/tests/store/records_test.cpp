#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "store/records.hpp"

namespace orvane::store {
namespace {

namespace bj = boost::json;

EntryRow full_entry() {
    EntryRow e;
    e.thread = 3;
    e.n = 9;
    e.kind = EntryKind::Edit;
    e.target = 4;
    e.ts = "171.2";
    e.author_kind = AuthorKind::Agent;
    e.author = "c:ch:1";
    e.text = "tab\t\"quote\" 中文 \x01";
    e.attachments = {Attachment{"a.png", "/u/a.png", 12, 640, 480, "hash"}, Attachment{"b", "/b", 0, {}, {}, {}}};
    e.quotes = {Quote{"u", "said", "", "1.1", "person", "f"}, Quote{"v", "t", "c", {}, {}, {}}};
    e.declared = "waiting";
    e.client = "web";
    e.profile = "p1";
    e.options = bj::parse(R"([{"label":"b","action":"close"},{"label":"a"}])");
    e.card = bj::parse(R"({"z":1,"a":{"y":null,"b":[1.5,true]}})");
    e.at = 1700000000123;
    return e;
}

std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.emplace_back(m.key());
    return out;
}

TEST(EntryJson, KeysInOrderWithNullsAndOmissions) {
    EntryRow bare;
    bare.author = "u";
    EXPECT_EQ(to_text(bare),
              R"({"thread":0,"n":0,"kind":"message","target":null,"ts":null,"authorKind":"person","author":"u",)"
              R"("text":null,"attachments":[],"quotes":[],"declared":null,"at":0})");
    EXPECT_EQ(keys_of(to_json(full_entry())),
              (std::vector<std::string>{"thread", "n", "kind", "target", "ts", "authorKind", "author", "text",
                                        "attachments", "quotes", "declared", "client", "profile", "options", "card",
                                        "at"}));
    EXPECT_EQ(json::write(to_json(Attachment{"a", "/a", 1, {}, {}, {}})), R"({"name":"a","path":"/a","size":1})");
    EXPECT_EQ(json::write(to_json(Quote{"u", "t", "c", {}, {}, {}})), R"({"author":"u","text":"t","comment":"c"})");
    // Keys inside options and cards keep the order they were built in.
    EXPECT_NE(to_text(full_entry()).find(R"("card":{"z":1,"a":{"y":null,"b":[1.5,true]}})"), std::string::npos);
}

TEST(EntryJson, ValueIsWhatItsTextReadsAsWhateverItsBytes) {
    EntryRow bare;
    bare.author = "u";
    EntryRow unsigned_sizes = full_entry();
    unsigned_sizes.attachments[0].size = UINT64_MAX;
    for (const auto& e : {bare, full_entry(), unsigned_sizes}) {
        auto read = json::parse(to_text(e));
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(to_json(e), *read);
    }
    // Bytes that are not UTF-8 (a store restored from elsewhere) are kept in the value, and
    // mended only where the value is written.
    EntryRow bad = full_entry();
    bad.text = "bad\xff";
    bad.author = "\xc3(";
    bad.ts = "\xed\xa0\x80";
    bad.quotes[0].text = std::string("a\0b", 3);
    auto v = to_json(bad);
    EXPECT_EQ(v.at("text"), "bad\xff");
    EXPECT_EQ(v.at("quotes").at(0).at("text"), bj::value(std::string("a\0b", 3)));
    auto written = json::parse(json::write(v));
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(written->at("text"), "bad\uFFFD");
    EXPECT_EQ(written->at("author"), "\uFFFD(");
    EXPECT_EQ(written->at("ts"), "\uFFFD\uFFFD\uFFFD");
}

TEST(EntryJson, RoundTrips) {
    EntryRow bare;
    bare.author = "x";
    EntryRow null_card = full_entry();
    null_card.card = bj::value(nullptr);
    for (const auto& e : {bare, full_entry(), null_card}) {
        auto back = entry_from_text(to_text(e));
        ASSERT_TRUE(back) << back.error().full();
        EntryRow want = e;
        if (want.card && want.card->is_null()) want.card.reset();  // null is written, and read as absent
        EXPECT_EQ(*back, want);
    }
    // The array form of the same record reads the same.
    std::string array_form = R"([3,9,"edit",4,"171.2","agent","c",null,[],[],null,null,null,null,null,5])";
    auto a = entry_from_text(array_form);
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->kind, EntryKind::Edit);
    EXPECT_EQ(a->at, 5);
}

TEST(EntryJson, StrictReaderRefusals) {
    const std::string base =
        R"("thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[],"quotes":[],"at":3)";
    struct Case {
        std::string text;
        std::string error;  // empty: the read succeeds
    };
    Case cases[] = {
        {"{" + base + "}", ""},
        {"{" + base + R"(,"extra":{"deep":[1,2]},"card":null,"options":{})" + "}", ""},
        {" {" + base + "}\n\t ", ""},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","quotes":[],"at":3})",
         "missing field `attachments`"},
        {"{" + base + R"(,"n":5)" + "}", "duplicate field `n`"},
        {R"({"thread":1,"n":2,"kind":"Message","authorKind":"person","author":"u","attachments":[],"quotes":[],"at":3})",
         "unknown variant `Message`, expected `message` or `edit`"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"bot","author":"u","attachments":[],"quotes":[],"at":3})",
         "unknown variant `bot`, expected `person`, `agent`, or `tovik`"},
        {R"({"thread":"1","n":2,"kind":"message","authorKind":"person","author":"u","attachments":[],"quotes":[],"at":3})",
         "invalid type: string \"1\", expected i64"},
        {R"({"thread":1.5,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[],"quotes":[],"at":3})",
         "invalid type: floating point `1.500000`, expected i64"},
        {R"({"thread":18446744073709551615,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[],"quotes":[],"at":3})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":null,"attachments":[],"quotes":[],"at":3})",
         "invalid type: null, expected a string"},
        {R"([1,2,"message",null,null,"person","u",null,[],[],null,null,null,null,null])",
         "invalid length 15, expected struct EntryRow with 16 elements"},
        {"7", "invalid type: integer `7`, expected struct EntryRow"},
        {"{" + base + "} {}", "trailing characters at line 1 column 107"},
        {"{" + base, "incomplete JSON at line 1 column 105"},
        // Records inside follow the same rules.
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[{"name":"a","path":"p"}],"quotes":[],"at":3})",
         "missing field `size`"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[{"name":"a","path":"p","size":1,"size":2}],"quotes":[],"at":3})",
         "duplicate field `size`"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[{"name":"a","path":"p","size":1,"width":4294967296}],"quotes":[],"at":3})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[{"name":"a","path":"p","size":-1}],"quotes":[],"at":3})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"thread":1,"n":2,"kind":"message","authorKind":"person","author":"u","attachments":[],"quotes":[["a","b"]],"at":3})",
         "invalid length 2, expected struct Quote with 6 elements"},
        // Duplicates inside free-form values are no concern of the record.
        {"{" + base + R"(,"card":{"a":1,"a":2})" + "}", ""},
    };
    for (const auto& c : cases) {
        auto r = entry_from_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().full());
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().full(), c.error) << c.text;
        }
    }
}

TEST(EntryJson, CardsFromEntriesAndColumns) {
    EntryRow e;
    EXPECT_FALSE(card_of(e));
    e.options = bj::parse(R"([{"label":"a"}])");
    EXPECT_EQ(json::write(*card_of(e)), R"({"type":"options","options":[{"label":"a"}]})");
    e.card = bj::parse(R"({"type":"text"})");
    EXPECT_EQ(json::write(*card_of(e)), R"({"type":"text"})");

    EXPECT_EQ(json::write(*card_from_columns(std::string("{bad"), std::string("[1]"))), R"({"type":"options","options":[1]})");
    EXPECT_EQ(json::write(*card_from_columns(std::string("{}"), std::string("[1]"))), "{}");
    EXPECT_FALSE(card_from_columns(std::string("{bad"), std::string("nope")));
    EXPECT_FALSE(card_from_columns(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace orvane::store
