#include "ansi_text.h"

#include <gtest/gtest.h>

namespace {

TEST(AnsiText, Windows1252BothWays) {
    struct Case {
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"Dravik ASIO", u"Dravik ASIO"},
        {"\x80 \x9f \xe4\xff", u"\u20ac \u0178 \u00e4\u00ff"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // counted, not cut at a NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dvasio::AnsiToWide(c.ansi), c.wide);
        EXPECT_EQ(dvasio::WideToAnsi(c.wide), c.ansi);
    }
    // A character 1252 lacks is '?', not a look-alike.
    EXPECT_EQ(dvasio::WideToAnsi(u"A\u0100\U0001F600"), "A??");
}

}  // namespace
