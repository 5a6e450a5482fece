#include "base/text.h"

#include <array>
#include <unordered_map>

#include "codepages.h"

namespace base {
namespace {

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point from UTF-16; advances i.
char32_t next_utf16(std::u16string_view s, size_t& i) {
    char16_t c = s[i++];
    if (c >= 0xD800 && c < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000) {
        char32_t lo = s[i++];
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (c >= 0xD800 && c < 0xE000) return 0xFFFD;
    return c;
}

const uint16_t* table_for(unsigned codepage) {
    switch (codepage) {
        case 437: return cp::k437;
        case 850: return cp::k850;
        case 1250: return cp::k1250;
        case 1251: return cp::k1251;
        case 1252: return cp::k1252;
        default: return nullptr;
    }
}

}  // namespace

std::u16string to_u16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t n;
        if (b < 0x80) { cp = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        if (i + n > s.size()) { out.push_back(0xFFFD); break; }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms name a character by more bytes than it needs: no
        // UTF-8, and a way to smuggle "/" or NUL past a byte-wise check.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        append_utf16(out, cp);
        i += n;
    }
    return out;
}

std::string to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) append_utf8(out, next_utf16(s, i));
    return out;
}

// A lone surrogate unit stays that unit both ways, so that UTF-16 text
// (a registry value, a UTF-16 file) goes through std::wstring unchanged.
std::u16string to_u16(std::wstring_view w) {
    std::u16string out;
    out.reserve(w.size());
    for (wchar_t c : w) {
        const auto cp = static_cast<char32_t>(c);
        if (cp >= 0xD800 && cp < 0xE000)
            out.push_back(static_cast<char16_t>(cp));
        else
            append_utf16(out, cp > 0x10FFFF ? 0xFFFD : cp);
    }
    return out;
}

std::wstring to_wide(std::u16string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char16_t unit = s[i];
        const char32_t cp = next_utf16(s, i);
        out.push_back(static_cast<wchar_t>(cp == 0xFFFD ? unit : cp));
    }
    return out;
}

std::wstring to_wide(std::string_view utf8) { return to_wide(to_u16(utf8)); }
std::string to_utf8(std::wstring_view w) { return to_utf8(to_u16(w)); }

bool codepage_supported(unsigned codepage) {
    return codepage == 65001 || codepage == 20127 || table_for(codepage) != nullptr;
}

std::u16string from_codepage(std::string_view bytes, unsigned codepage) {
    if (codepage == 65001) return to_u16(bytes);
    const uint16_t* t = table_for(codepage);
    std::u16string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.push_back(b);
        else out.push_back(t ? static_cast<char16_t>(t[b - 0x80]) : u'?');
    }
    return out;
}

std::string to_codepage(std::u16string_view text, unsigned codepage) {
    if (codepage == 65001) return to_utf8(text);
    const uint16_t* t = table_for(codepage);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = next_utf16(text, i);
        if (cp < 0x80) { out.push_back(static_cast<char>(cp)); continue; }
        char mapped = '?';
        if (t) {
            for (int k = 0; k < 128; ++k)
                if (t[k] == cp) { mapped = static_cast<char>(0x80 + k); break; }
        }
        out.push_back(mapped);
    }
    return out;
}

size_t wcslen16(const WCHAR* s) {
    size_t n = 0;
    if (!s) return 0;
    while (s[n]) ++n;
    return n;
}

WCHAR upcase(WCHAR c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
    // Latin-1 supplement and Latin Extended-A, as the system's upcase table.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<WCHAR>(c - 1);
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? static_cast<WCHAR>(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<WCHAR>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 80);
    return c;
}

std::u16string upcase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = upcase(c);
    return out;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upcase(a[i]) != upcase(b[i])) return false;
    return true;
}

}  // namespace base
