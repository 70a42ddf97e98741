// Trimming Unicode white space and cutting long texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/text.hpp"

namespace orvane::text {
namespace {

TEST(Text, TrimCutsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* in;
        const char* trimmed;
        const char* start_trimmed;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {" \t\r\n a b \n", "a b", "a b \n"},
        {"\u00A0\u3000x\u2028\u0085", "x", "x\u2028\u0085"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"   ", "", ""},
        {"", "", ""},
        // A broken sequence is no white space.
        {"\xE2\x80 x \x80", "\xE2\x80 x \x80", "\xE2\x80 x \x80"},
        {" \xE3\x80\x80", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start_trimmed) << c.in;
    }
}

TEST(Text, ClipCountsCharactersAndSaysHowManyItCut) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"abcd", "abc… (1 more characters)"},
        {"日本語", "日本語"},
        {"日本語です", "日本語… (2 more characters)"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clip(in, 3), out) << in;
    EXPECT_EQ(echo(std::string(kEchoChars, 'x')), std::string(kEchoChars, 'x'));
    EXPECT_EQ(echo(std::string(kEchoChars + 5, 'x')), std::string(kEchoChars, 'x') + "… (5 more characters)");
}

}  // namespace
}  // namespace orvane::text
