#include <gtest/gtest.h>

#include "base/text.h"

namespace {

TEST(Text, Utf8RoundTripIncludingSurrogatePairs) {
    const std::string s = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xB5";
    std::u16string u = base::to_u16(s);
    EXPECT_EQ(u.size(), 10u);  // G r ü ß e ' ' € ' ' + surrogate pair
    EXPECT_EQ(u[6], 0x20AC);
    EXPECT_EQ(base::to_utf8(u), s);
    EXPECT_EQ(base::to_utf8(base::to_wide(u)), s);
}

TEST(Text, InvalidUtf8BecomesReplacement) {
    EXPECT_EQ(base::to_u16(std::string("a\xFF" "b")), std::u16string(u"a\uFFFDb"));
    EXPECT_EQ(base::to_u16(std::string("\xE2\x82")), std::u16string(u"\uFFFD"));
}

struct CodepageCase {
    unsigned cp;
    unsigned char byte;
    char16_t ch;
};

TEST(Text, CodepagesMapBothWays) {
    const CodepageCase cases[] = {
        {1252, 0x80, 0x20AC}, {1252, 0xE4, 0x00E4}, {1252, 0x9F, 0x0178}, {1252, 0x81, 0x0081},
        {850, 0x84, 0x00E4},  {850, 0xE1, 0x00DF},  {850, 0xB3, 0x2502},  {1250, 0x8A, 0x0160},
        {437, 0xE1, 0x00DF},
    };
    for (const auto& c : cases) {
        std::string b(1, static_cast<char>(c.byte));
        EXPECT_EQ(base::from_codepage(b, c.cp), std::u16string(1, c.ch)) << c.cp << " " << int(c.byte);
        EXPECT_EQ(base::to_codepage(std::u16string(1, c.ch), c.cp), b) << c.cp << " " << int(c.byte);
    }
    EXPECT_EQ(base::to_codepage(u"\u4E2D", 1252), "?");
}

TEST(Text, CaseInsensitiveNamesKeepTheirCase) {
    EXPECT_TRUE(base::iequals(u"Software\\Dravik", u"SOFTWARE\\dravik"));
    EXPECT_TRUE(base::iequals(u"\u00E4rger", u"\u00C4RGER"));
    EXPECT_FALSE(base::iequals(u"abc", u"abd"));
    EXPECT_FALSE(base::iequals(u"abc", u"abcd"));
    EXPECT_EQ(base::upcase(std::u16string_view(u"Key\u00FF")), std::u16string(u"KEY\u0178"));
}

}  // namespace
