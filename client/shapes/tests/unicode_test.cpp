// Unicode character classes beyond ASCII.
#include <gtest/gtest.h>

#include "unicode.hpp"

namespace orvane::unicode {
namespace {

TEST(Unicode, WhiteSpaceLettersAndDigits) {
    struct Case {
        char32_t cp;
        bool space, letter, digit;
    };
    const Case cases[] = {
        {U' ', true, false, false},     {U'\n', true, false, false},     {0x85, true, false, false},
        {0xA0, true, false, false},     {0x2007, true, false, false},    {0x2028, true, false, false},
        {0x3000, true, false, false},   {0x200B, false, false, false},   {0x180E, false, false, false},
        {U'a', false, true, false},     {U'Z', false, true, false},      {U'é', false, true, false},
        {U'中', false, true, false},    {U'_', false, false, false},     {U'$', false, false, false},
        {U'7', false, false, true},     {0x663, false, false, true},     {0xFF11, false, false, true},
        {0x1D7CE, false, false, true},  {0x1D7FF, false, false, true},   {0x1D800, false, false, false},
        {0xFFFD, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(white_space(c.cp), c.space) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(letter(c.cp), c.letter) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(digit(c.cp), c.digit) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(Unicode, UpperCasesWholeTexts) {
    EXPECT_EQ(upper("my_api_key"), "MY_API_KEY");
    EXPECT_EQ(upper("straße"), "STRASSE");
    EXPECT_EQ(upper("ключ"), "КЛЮЧ");
    // A byte that starts no sequence stays as it is.
    EXPECT_EQ(upper("a\xFF" "b"), "A\xFF" "B");
}

}  // namespace
}  // namespace orvane::unicode
