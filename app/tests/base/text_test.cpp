// Trimming Unicode white space.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::text
