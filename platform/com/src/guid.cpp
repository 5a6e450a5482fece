/*
 * Converts GUIDs between their binary fields and the braced text, with one parser and one
 * formatter that the other forms wrap. Narrow text is widened before parsing, and UTF-16 output is
 * widened from the ANSI result. The C-style functions at the end add null checks, buffer limits
 * and HRESULTs. No state is kept between calls.
 */
#include "com/guid.h"

#include <cstdio>

#include "com/hresult.h"

namespace com {
namespace {

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool read_hex(std::u16string_view text, size_t pos, int digits, uint32_t& out) {
    // The caller must have checked the length, since text[pos + i] is not bounds-checked. On a bad
    // digit, out holds a partial value that must not be used.
    out = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hex_digit(text[pos + i]);
        if (d < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 0x1F. Eight
        // digits just fill the 32 bits.
        out = (out << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

}  // namespace

std::optional<GUID> parse_guid(std::u16string_view t) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
        t[24] != u'-')
        return std::nullopt;
    GUID g{};
    uint32_t v = 0;
    if (!read_hex(t, 1, 8, v)) return std::nullopt;
    g.Data1 = v;
    if (!read_hex(t, 10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<uint16_t>(v);
    if (!read_hex(t, 15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<uint16_t>(v);
    // These are the offsets of the two-digit pairs of Data4; the step from 22 to 25 skips the dash
    // at 24.
    static constexpr size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!read_hex(t, kByteAt[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    return g;
}

std::optional<GUID> parse_guid(std::string_view text) {
    std::u16string wide;
    for (char c : text) {
        // Bytes from 0x80 up depend on a code page and can't be hexadecimal digits, so they are
        // refused before widening.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        wide.push_back(static_cast<char16_t>(c));
    }
    return parse_guid(std::u16string_view(wide));
}

std::string format_guid_ansi(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string format_guid(const GUID& g) {
    std::string a = format_guid_ansi(g);
    return std::u16string(a.begin(), a.end());
}

}  // namespace com

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // 38 characters and the NUL make 39; a smaller buffer is left untouched.
    if (!lpsz || cchMax < 39) return 0;
    std::u16string s = com::format_guid(rguid);
    for (size_t i = 0; i < s.size(); ++i) lpsz[i] = s[i];
    lpsz[s.size()] = 0;
    return static_cast<int>(s.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) return CO_E_CLASSSTRING;
    // Counting stops at 39, one past the valid length, so overlong text still fails the parser's
    // size test without being scanned to its end.
    size_t n = 0;
    while (lpsz[n] && n < 39) ++n;
    auto g = com::parse_guid(std::u16string_view(lpsz, n));
    if (!g) return CO_E_CLASSSTRING;
    *pclsid = *g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) { return CLSIDFromString(lpsz, lpiid); }
