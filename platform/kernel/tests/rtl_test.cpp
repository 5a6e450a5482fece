#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"
#include "kernel/ex.h"
#include "kernel/rtl.h"
#include "kernel_fixture.h"
#include "kernel/pool_control.h"

namespace {

std::u16string str(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST(RtlPrintf, FormatsAsWindows) {
    struct Case {
        const char16_t* format;
        std::function<NTSTATUS(PWSTR, size_t, PCWSTR)> call;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"%d|%i|%u", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, -42, 7, 4000000000u); },
         u"-42|7|4000000000"},
        {u"%x %X %.4X %08X %#x", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, 0xabc, 0xabc, 0xa, 0xbeef, 255); },
         u"abc ABC 000A 0000BEEF 0xff"},
        {u"[%5d][%-5d][%05d][%+d][% d]", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, 42, 42, -42, 42, 42); },
         u"[   42][42   ][-0042][+42][ 42]"},
        {u"%s/%ls/%ws/%S/%hs", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, u"wide", u"l", u"w", "n\xE4", "h"); },
         u"wide/l/w/n\u00E4/h"},
        {u"[%6s][%-6s][%.2s]", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, u"ab", u"ab", u"abcdef"); },
         u"[    ab][ab    ][ab]"},
        {u"%c%c%C%%", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, u'x', 0x20AC, 'y'); },
         u"x\u20ACy%"},
        {u"card%03d %.3d", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, 7, 12); },
         u"card007 012"},
        {u"%lu %ld %I64u %lld %llx %hu", [](PWSTR d, size_t n, PCWSTR f) {
             return RtlStringCbPrintfW(d, n, f, ULONG{0xFFFFFFFF}, LONG{-1}, ULONGLONG{1} << 40, -(LONGLONG{1} << 40),
                                       ULONGLONG{0x123456789}, 0x12345);
         },
         u"4294967295 -1 1099511627776 -1099511627776 123456789 9029"},
        {u"%*d|%.*d|%s", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, 4, 1, 3, 2, nullptr); },
         u"   1|002|(null)"},
        {u"%p", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, reinterpret_cast<void*>(0x12FF7C)); },
         u"000000000012FF7C"},
        {u"%.0d|%#o|%o", [](PWSTR d, size_t n, PCWSTR f) { return RtlStringCbPrintfW(d, n, f, 0, 8, 8); },
         u"|010|10"},
    };
    for (const Case& c : cases) {
        WCHAR buf[128];
        EXPECT_EQ(c.call(buf, sizeof buf, c.format), STATUS_SUCCESS) << base::to_utf8(std::u16string(c.format));
        EXPECT_EQ(std::u16string(buf), std::u16string(c.expected)) << base::to_utf8(std::u16string(c.format));
    }
}

TEST(RtlPrintf, TruncationAndBadArguments) {
    WCHAR buf[8];
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, u"%s", u"truncated"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"truncat");
    EXPECT_EQ(RtlStringCchPrintfW(buf, 8, u"%d", 1234567), STATUS_SUCCESS);  // 7 + terminator fits
    EXPECT_EQ(std::u16string(buf), u"1234567");
    EXPECT_EQ(RtlStringCchPrintfW(buf, 8, u"%d", 12345678), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    EXPECT_EQ(RtlStringCbPrintfW(buf, 1, u"x"), STATUS_INVALID_PARAMETER);  // no room for one WCHAR
    EXPECT_EQ(RtlStringCchPrintfW(buf, NTSTRSAFE_MAX_CCH + 1, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfW(buf, 8, u"%q"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], 0);

    char a[6];
    EXPECT_EQ(RtlStringCbPrintfA(a, sizeof a, "%s%S%c", "ab", u"\u20AC", 'z'), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a), "ab\x80z");  // the euro sign in Windows-1252
    EXPECT_EQ(RtlStringCchPrintfA(a, sizeof a, "%08X", 1u), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(a), "00000");
}

TEST(RtlSafeString, CopyAndCat) {
    WCHAR buf[6];
    EXPECT_EQ(RtlStringCbCopyW(buf, sizeof buf, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"de"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"f"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(RtlStringCchCopyW(buf, 6, u"toolong"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buf), u"toolo");
    for (WCHAR& c : buf) c = 'x';  // no terminator inside
    EXPECT_EQ(RtlStringCchCatW(buf, 6, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbCopyW(buf, 0, u"a"), STATUS_INVALID_PARAMETER);
}

TEST(RtlUnicode, InitCopyAppendCompare) {
    UNICODE_STRING a;
    RtlInitUnicodeString(&a, u"Parameters");
    EXPECT_EQ(a.Length, 20);
    EXPECT_EQ(a.MaximumLength, 22);
    UNICODE_STRING none;
    RtlInitUnicodeString(&none, nullptr);
    EXPECT_EQ(none.Length | none.MaximumLength, 0);
    EXPECT_EQ(none.Buffer, nullptr);

    WCHAR storage[12];
    UNICODE_STRING d{0, sizeof storage, storage};
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"\\card"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &a), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(str(d), u"\\card");
    UNICODE_STRING one;
    RtlInitUnicodeString(&one, u"1");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &one), STATUS_SUCCESS);
    EXPECT_EQ(str(d), u"\\card1");
    EXPECT_EQ(storage[6], 0);  // terminated where there is room

    WCHAR small[4];
    UNICODE_STRING s{0, sizeof small, small};
    RtlCopyUnicodeString(&s, &a);
    EXPECT_EQ(str(s), u"Para");  // what fits, no room for a terminator
    RtlCopyUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);

    UNICODE_STRING b, c;
    RtlInitUnicodeString(&b, u"PARAMETERS");
    RtlInitUnicodeString(&c, u"Param");
    EXPECT_NE(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_GT(RtlCompareUnicodeString(&a, &c, FALSE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&c, &a, FALSE), 0);
}

TEST(RtlUnicode, IntegersBothWays) {
    struct ToString {
        ULONG value, base;
        const char16_t* text;
    };
    const ToString to[] = {{0, 10, u"0"}, {255, 16, u"FF"}, {255, 0, u"255"}, {5, 2, u"101"},
                           {8, 8, u"10"}, {4294967295u, 10, u"4294967295"}};
    for (const auto& c : to) {
        WCHAR buf[16];
        UNICODE_STRING s{0, sizeof buf, buf};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(str(s), std::u16string(c.text));
    }
    WCHAR tiny[2];
    UNICODE_STRING t{0, sizeof tiny, tiny};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &t), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &t), STATUS_INVALID_PARAMETER);

    struct FromString {
        const char16_t* text;
        ULONG base;
        ULONG value;
    };
    const FromString from[] = {{u"  42", 0, 42}, {u"-1", 10, 0xFFFFFFFF}, {u"0x1F", 0, 31}, {u"0b101", 0, 5},
                               {u"0o17", 0, 15}, {u"ff", 16, 255},        {u"12ab", 10, 12}, {u"+7", 0, 7},
                               {u"", 10, 0}};
    for (const auto& c : from) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.text);
        ULONG v = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &v), STATUS_SUCCESS) << base::to_utf8(std::u16string(c.text));
        EXPECT_EQ(v, c.value) << base::to_utf8(std::u16string(c.text));
    }
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"1");
    ULONG v;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 3, &v), STATUS_INVALID_PARAMETER);
}

using RtlAllocTest = KernelTest;

TEST_F(RtlAllocTest, AnsiConversions) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"Gr\u00FC\u00DF \u20AC");
    ANSI_STRING a{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a.Buffer, a.Length), "Gr\xFC\xDF \x80");
    EXPECT_EQ(a.Buffer[a.Length], 0);
    EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("Strg")), 1u);
    UNICODE_STRING back{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &a, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualUnicodeString(&back, &u, FALSE));
    RtlFreeUnicodeString(&back);
    RtlFreeAnsiString(&a);
    EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("Strg")), 0u);

    char small[4];
    ANSI_STRING s{0, sizeof small, small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&s, &u, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(small), "Gr\xFC");
    WCHAR w[2];
    UNICODE_STRING sw{0, sizeof w, w};
    ANSI_STRING src;
    RtlInitAnsiString(&src, "abc");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&sw, &src, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sw.Length, 0);
    kernel::pool::fail_tag(kernel::pool_tag("Strg"));
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&back, &src, TRUE), STATUS_NO_MEMORY);
}

TEST(RtlMemory, Helpers) {
    unsigned char a[8], b[8];
    RtlFillMemory(a, sizeof a, 0x5A);
    RtlCopyMemory(b, a, sizeof a);
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 8u);
    b[3] = 0;
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 3u);
    RtlZeroMemory(a, 4);
    EXPECT_EQ(a[0] | a[3], 0);
    EXPECT_EQ(a[4], 0x5A);
    RtlMoveMemory(a + 1, a, 7);
    EXPECT_EQ(a[4], 0);
    EXPECT_EQ(a[5], 0x5A);
}

}  // namespace
