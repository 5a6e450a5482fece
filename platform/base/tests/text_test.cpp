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
    struct {
        const char* bytes;
        std::u16string text;
    } cases[] = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xE2\x82", u"\uFFFD"},
        // Overlong forms of "/" and NUL, an encoded surrogate, beyond U+10FFFF.
        {"\xC0\xAF", u"\uFFFD\uFFFD"},
        {"a\xC0\x80z", u"a\uFFFD\uFFFDz"},
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // The shortest forms stay.
        {"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", u"\u0080\u0800\U00010000"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::to_u16(std::string(c.bytes)), c.text) << c.bytes;
}

TEST(Text, LoneSurrogatesSurviveTheProgramsStrings) {
    // Windows text may hold any 16-bit units; a registry value read into a
    // std::wstring and written back keeps them.
    const std::u16string units = {u'a', 0xD800, u'b', 0xDC01, 0xDBFF, 0xDFFF, 0xDC00};
    const std::wstring w = base::to_wide(units);
    EXPECT_EQ(w.size(), 6u);  // the one pair is one character
    EXPECT_EQ(base::to_u16(w), units);
    // UTF-8 has no lone surrogates: they become U+FFFD there.
    EXPECT_EQ(base::to_utf8(w), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xEF\xBF\xBD");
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
