// The texts a timeline shows of what a transcript holds: clipped, and values written as text.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "runtime/transcript_text.hpp"

namespace orvane::runtime {
namespace {

namespace bj = boost::json;

TEST(TranscriptTexts, ClipCutsAtFourThousandCharacters) {
    EXPECT_EQ(clip(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(clip(std::string(4001, 'a')), std::string(4000, 'a') + "\n… (1 more characters)");
    // Characters, not bytes: 4,000 two-byte characters stay whole.
    std::string wide;
    for (int i = 0; i < 4000; ++i) wide += "é";
    EXPECT_EQ(clip(wide), wide);
    EXPECT_EQ(clip(wide + "éé"), wide + "\n… (2 more characters)");
}

TEST(TranscriptTexts, ClipPrettyIsTheClippedPrettyForm) {
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "é";
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const std::string values[] = {
        R"({"a":1,"b":[true,null]})",
        "\"" + std::string(3998, 'x') + "\"",   // exactly 4,000 characters with its quotes
        "\"" + std::string(3999, 'x') + "\"",
        R"({"k":")" + wide + R"(","l":")" + wide + R"("})",
        deep,
        "[" + deep + "," + deep + "]",
    };
    for (const auto& text : values) {
        const auto v = bj::parse(text, {}, {.max_depth = 200});
        EXPECT_EQ(clip_pretty(v), clip(pretty(v))) << text.substr(0, 40);
    }
}

TEST(TranscriptTexts, TextOfValues) {
    struct Case {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"([{"type":"text","text":"a"},{"text":{"k":1}},"b",{"other":2}])", "a\n{\"k\":1}\nb\n{\n  \"other\": 2\n}"},
        {R"(null)", "null"},
        {R"({"b":1,"a":[]})", "{\n  \"b\": 1,\n  \"a\": []\n}"},
    };
    for (const auto& c : cases) {
        const auto v = json::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(text_of(*v), c.text) << c.json;
    }
}

}  // namespace
}  // namespace orvane::runtime
