// The runtime library's text rules: encodings with their byte-order marks,
// trimming, lines and case.
#include <gtest/gtest.h>

#include "rtl/Encoding.h"
#include "rtl/SysUtils.h"

using rtl::TEncoding;

namespace {

// One text goes through all five encodings in both directions: EncodeText must yield the listed
// bytes, and DecodeText must report through found which encoding it recognised.
TEST(Encoding, EachKindWithItsMark) {
    const std::wstring text = L"Gr\u00FC\u00DFe \u20AC";
    struct {
        const TEncoding* enc;
        std::string bytes;  // mark and text
    } cases[] = {
        {&TEncoding::ANSI(), "Gr\xFC\xDF" "e \x80"},
        {&TEncoding::OEM(), "Gr\x81\xE1" "e ?"},  // no euro in code page 850
        {&TEncoding::UTF8(), "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {&TEncoding::Unicode(), std::string("\xFF\xFEG\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20", 16)},
        {&TEncoding::BigEndianUnicode(), std::string("\xFE\xFF\0G\0r\0\xFC\0\xDF\0e\0 \x20\xAC", 16)},
    };
    EXPECT_EQ(TEncoding::ANSI().CodePage(), 1252u);
    EXPECT_EQ(TEncoding::OEM().CodePage(), 850u);
    for (const auto& c : cases) {
        // Adds the code page to a failure message, so that the failing table row can be told
        // apart.
        SCOPED_TRACE(c.enc->CodePage());
        EXPECT_EQ(rtl::EncodeText(text, *c.enc), c.bytes);
        const TEncoding* found = nullptr;
        const std::wstring back = rtl::DecodeText(c.bytes, found);
        // Code pages carry no mark: their bytes read as ANSI.
        if (c.enc->kind() != TEncoding::Kind::CodePage) {
            EXPECT_EQ(found, c.enc);
            EXPECT_EQ(back, text);
        } else {
            EXPECT_EQ(found, &TEncoding::ANSI());
        }
        // Code page 850 is the one encoding here without the euro sign, which is why its row
        // expects a question mark.
        EXPECT_EQ(c.enc->CanEncode(text), c.enc != &TEncoding::OEM());
    }
}

TEST(Encoding, CutAndUndecodableBytesBecomeReplacements) {
    const TEncoding* found = nullptr;
    // Of the five bytes, two are the mark, two form the A, and the single B left over is half a
    // UTF-16 unit.
    EXPECT_EQ(rtl::DecodeText(std::string("\xFF\xFE" "A\0B", 5), found), L"A\uFFFD");
    EXPECT_EQ(found, &TEncoding::Unicode());
    // C0 cannot start a valid UTF-8 sequence and AF is a continuation byte without a lead, so each
    // gives its own replacement.
    EXPECT_EQ(rtl::DecodeText("\xEF\xBB\xBF" "a\xC0\xAF", found), L"a\uFFFD\uFFFD");
    EXPECT_EQ(rtl::DecodeText("", found), L"");
    EXPECT_EQ(found, &TEncoding::ANSI());
    // A lone surrogate in UTF-16 bytes survives a round trip.
    const std::string lone("\xFF\xFE\x00\xD8x\0", 6);
    const std::wstring text = rtl::DecodeText(lone, found);
    EXPECT_EQ(rtl::EncodeText(text, *found), lone);
}

TEST(SysUtils, TrimLinesAndCase) {
    // The literal is split after \x01 because a following "a" would be taken as another
    // hexadecimal digit.
    EXPECT_EQ(rtl::Trim(L" \t\x01" L"a b\r\n "), L"a b");
    EXPECT_EQ(rtl::TrimLeft(L"\t a "), L"a ");
    EXPECT_EQ(rtl::TrimRight(L" a \t"), L" a");
    // CR LF counts as one break, and a lone CR or LF as one each, so the doubled LF leaves an
    // empty line.
    EXPECT_EQ(rtl::SplitLines(L"a\r\nb\rc\n\nd"), (rtl::TStringList{L"a", L"b", L"c", L"", L"d"}));
    // A break at the very end adds no empty last line.
    EXPECT_EQ(rtl::SplitLines(L"a\r\n"), rtl::TStringList{L"a"});
    EXPECT_EQ(rtl::AnsiUpperCase(L"\u00E4b\u00FF"), L"\u00C4B\u0178");
    EXPECT_EQ(rtl::AnsiLowerCase(L"\u00C4B\u0178"), L"\u00E4b\u00FF");
    // UpperCase changes only the ASCII letter here, whereas AnsiUpperCase above also maps the
    // umlaut.
    EXPECT_EQ(rtl::UpperCase(L"\u00E4b"), L"\u00E4B");
    EXPECT_TRUE(rtl::SameText(L"Stra\u00C4e", L"STRA\u00E4E"));
    EXPECT_FALSE(rtl::SameText(L"ab", L"abc"));
    EXPECT_TRUE(rtl::StartsText(L"AB", L"abc"));
}

}  // namespace
