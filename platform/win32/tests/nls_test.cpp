/*
 * Checks the conversions between code-page bytes and UTF-16, and the queries for the simulated
 * PC's code pages. Two helpers convert a whole text with a sizing call and a second call that
 * fills the buffer, and they expect both calls to agree on the length. The tests use them for
 * round trips, default characters and replacement characters. Where a terminator, a strict flag or
 * a refusal matters, they call the API directly and read the return value together with the last
 * error.
 */
#include "win32/nls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/winerror.h"
#include "win32/handle.h"

namespace {

// Converts the whole text (its length given) as a program does: length
// first, then the characters.
std::u16string to_wide(UINT cp, const std::string& bytes, DWORD flags = 0) {
    // A null buffer of size 0 asks for the length alone. A failed call gives 0, which the check
    // below reports. Empty text cannot go through this helper, since an input length of 0 is
    // itself an error.
    const int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_GT(n, 0);
    EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

// Both calls get the same default character and flag pointer, so *used holds the answer of the
// second, real conversion. For CP_UTF8 leave used null, because a flag pointer is refused there.
std::string to_bytes(UINT cp, const std::u16string& text, BOOL* used = nullptr, const char* def = nullptr) {
    const int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, def, used);
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_GT(n, 0);
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, def, used), n);
    return out;
}

TEST(Nls, TheSimulatedPcsCodePages) {
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 850u);
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    // CP_ACP is an alias that the conversion calls accept, but it is no code page in its own
    // right.
    EXPECT_FALSE(IsValidCodePage(CP_ACP));
    EXPECT_FALSE(IsValidCodePage(12345));
}

TEST(Nls, ConvertsBothWays) {
    // Each row must convert in both directions without loss. Byte 0x81 has no character in 1252
    // and still survives as the control code U+0081. The last character of the UTF-8 row takes
    // four bytes on one side and a surrogate pair on the other.
    struct {
        UINT cp;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {CP_ACP, "\x80 \xE4\x9F", u"\u20AC \u00E4\u0178"},
        {1252, "\x81", u"\u0081"},
        {CP_OEMCP, "\x84\xE1\xB3", u"\u00E4\u00DF\u2502"},
        {CP_UTF8, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB5", u"Gr\u00FC\u00DF \U0001F3B5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_wide(c.cp, c.bytes), c.text) << c.cp;
        EXPECT_EQ(to_bytes(c.cp, c.text), c.bytes) << c.cp;
    }
}

TEST(Nls, TerminatedTextsCountTheirNul) {
    WCHAR w[8];
    // A length of -1 means up to and including the terminator: three characters plus the NUL make
    // 4. The expected strings below are built with explicit lengths so that the NUL is compared as
    // well.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab\xE4", -1, w, 8), 4);
    EXPECT_EQ(std::u16string(w, 4), std::u16string(u"ab\u00E4\0", 4));
    char b[8];
    // The one character takes two bytes in UTF-8, and the NUL makes 3.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E4", -1, b, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(b, 3), std::string("\xC3\xA4\0", 3));
}

TEST(Nls, DefaultCharacterAndInvalidInput) {
    BOOL used = FALSE;
    // U+4E2D has no place in 1252, so the standard default "?" stands in for it and the flag is
    // set.
    EXPECT_EQ(to_bytes(1252, u"a\u4E2Db", &used), "a?b");
    EXPECT_TRUE(used);
    EXPECT_EQ(to_bytes(850, u"\u20AC\xD800", &used, "#"), "##");  // no euro in 850; a lone surrogate
    EXPECT_TRUE(used);
    EXPECT_EQ(to_bytes(1252, u"\u00E4?", &used), "\xE4?");  // a "?" of its own is no default
    EXPECT_FALSE(used);

    // Bytes that are no UTF-8, and a lone surrogate written as UTF-8.
    EXPECT_EQ(to_wide(CP_UTF8, "a\xC0\xAF" "b"), u"a\uFFFD\uFFFDb");
    // Without a strict flag the lone surrogate does not fail the call; it becomes U+FFFD, which is
    // EF BF BD in UTF-8.
    const std::u16string lone = {u'x', 0xDC00};
    EXPECT_EQ(to_bytes(CP_UTF8, lone), "x\xEF\xBF\xBD");
    WCHAR w[8];
    // With the strict flags, input of the same kind fails the whole call with 0 instead of being
    // replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, w, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    char b[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, b, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Nls, RefusedCalls) {
    WCHAR w[4];
    char b[4];
    BOOL used;
    // Each row breaks one rule. The buffers hold 4 units, so the five-letter texts are one too
    // long, while the one-letter texts fit and must fail for the reason named in their row.
    struct {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"short buffer", [&] { return MultiByteToWideChar(CP_ACP, 0, "abcde", 5, w, 4); }, ERROR_INSUFFICIENT_BUFFER},
        {"short buffer", [&] { return WideCharToMultiByte(CP_ACP, 0, u"abcde", 5, b, 4, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"no code page", [&] { return MultiByteToWideChar(777, 0, "a", 1, w, 4); }, ERROR_INVALID_PARAMETER},
        {"no code page", [&] { return WideCharToMultiByte(CP_MACCP, 0, u"a", 1, b, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(CP_ACP, 0, "a", 0, w, 4); }, ERROR_INVALID_PARAMETER},
        {"no input", [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, 1, b, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"no output", [&] { return MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 4); }, ERROR_INVALID_PARAMETER},
        {"default for UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 4, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 4); },
         ERROR_INVALID_FLAGS},
        {"unknown flag", [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, b, 4, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        // Clears the code left by the row before, which could otherwise make a call that sets no
        // error look right.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

}  // namespace
