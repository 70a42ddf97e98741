// UTF-8 checks, with the ASCII runs that are skipped a word at a time.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

using namespace orvane;

namespace {

TEST(Utf8, ValidAcrossWordBoundaries) {
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases;
    for (std::size_t at : {0u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 70u}) {
        std::string ascii(at, 'a');
        cases.push_back({ascii + "\xC3\xA9" + "tail", true});        // é
        cases.push_back({ascii + "\xE2\x82\xAC", true});             // € at the very end
        cases.push_back({ascii + "\xC3" + "tail", false});           // cut sequence
        cases.push_back({ascii + "\xC3", false});                    // cut at the end
        cases.push_back({ascii + "\xED\xA0\x80" + "x", false});      // surrogate
        cases.push_back({ascii + "\xF0\x9F\x98\x80" + std::string(40, 'b'), true});
        cases.push_back({ascii + "\xFF" + std::string(40, 'b'), false});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::valid(c.text), c.valid) << c.text.size();
        EXPECT_EQ(utf8::lossy(c.text) == c.text, c.valid);
    }
}

TEST(Utf8, AsciiPrefix) {
    EXPECT_EQ(utf8::ascii_prefix(""), 0u);
    EXPECT_EQ(utf8::ascii_prefix(std::string(100, 'x')), 100u);
    EXPECT_EQ(utf8::ascii_prefix(std::string(33, 'x') + "\xC3\xA9" + "yy"), 33u);
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
