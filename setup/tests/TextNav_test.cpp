/*
 * Checks a cursor that searches forward through a list of lines, and the test for GUID texts. The
 * navigator test is one continuous walk: a successful search leaves the cursor on its hit and the
 * next starts on the line after it, so the steps depend on their order, with Reset() starting
 * over.
 */
#include <gtest/gtest.h>

#include "setup/TextNav.h"

namespace {

TEST(TextNav, SearchesMoveOnAtLeastOneLineAndStopAtTheEnd) {
    const rtl::TStringList text{L"Time: 12:30:05 ", L"",      L"    Driver Name: oem3.inf",
                                  L"Class GUID: {4D36E96C-e325-11ce-bfc1-08002be10318}", L"", L"tail"};
    TTextNavigator nav(&text);
    EXPECT_EQ(nav.LastElement(L":"), L"05");  // after the last of several colons, trimmed
    EXPECT_THROW(nav.NextEquals(L"Time: 12:30:05 "), ENoMoreData);  // the current line is not looked at
    nav.Reset();
    EXPECT_EQ(nav.NextEquals(L""), L"");
    EXPECT_THROW(nav.LastElement(L" "), ENoMoreElements);
    EXPECT_EQ(nav.NextStartsWidth(L" "), text[2]);
    EXPECT_EQ(nav.LastElement(L" "), L"oem3.inf");
    nav.Reset();
    EXPECT_EQ(nav.NextEndsWithGUID(), text[3]);
    EXPECT_EQ(nav.iLn, 3);
    // From index 3 of six lines, 2 more reaches the last (5), 3 more gives 6 and -4 gives -1, both
    // outside.
    EXPECT_TRUE(nav.MoreData(2));
    EXPECT_FALSE(nav.MoreData(3));
    EXPECT_FALSE(nav.MoreData(-4));
    EXPECT_EQ(nav.NextEndsWidth(L"ail"), L"tail");
    EXPECT_THROW(nav.Next(), ENoMoreData);
    EXPECT_EQ(nav.Curr(), L"tail");  // a failed move stays put
    nav.iLn = 6;
    EXPECT_THROW(nav.Curr(), ERange);
}

TEST(TextNav, GuidTexts) {
    EXPECT_TRUE(IsGUID(L"{4d36e96c-E325-11ce-bfc1-08002be10318}"));
    // In turn: no braces, one digit short, a plus for a hyphen, a letter beyond f, a hyphen one
    // place late.
    for (const wchar_t* bad : {L"4d36e96c-e325-11ce-bfc1-08002be10318", L"{4d36e96c-e325-11ce-bfc1-08002be1031}",
                               L"{4d36e96c-e325-11ce-bfc1+08002be10318}", L"{4d36e96c-e325-11ce-bfc1-08002be1031g}",
                               L"{4d36e96ce-325-11ce-bfc1-08002be10318}"})
        EXPECT_FALSE(IsGUID(bad)) << bad;
}

}  // namespace
