// Text conversions of the simulated PC: UTF-16 (WCHAR), UTF-8 (the host's
// narrow text), Windows-1252 ("ANSI") and code page 850 (OEM).
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"

namespace base {

// Windows' wide text: UTF-16 code units (WCHAR), any sequence of them. Text
// that crosses a record, a file or the registry is held in it.
using WideString = std::u16string;
using WideStringView = std::u16string_view;

// UTF-8 <-> UTF-16. Invalid input (overlong forms and encoded surrogates
// included) is replaced by U+FFFD; so is a lone surrogate written as UTF-8.
std::u16string to_u16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// std::wstring (the programs' own string type) <-> UTF-16 and UTF-8. A
// lone surrogate keeps its unit both ways: UTF-16 -> wstring -> UTF-16
// gives back the same units.
std::u16string to_u16(std::wstring_view w);
std::wstring to_wide(std::u16string_view utf16);
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view w);

// Code pages: 1252 (ANSI), 850 (OEM), 65001 (UTF-8), 1200 (UTF-16LE bytes
// are not a code page here). Unmappable characters become '?'.
std::u16string from_codepage(std::string_view bytes, unsigned codepage);
std::string to_codepage(std::u16string_view text, unsigned codepage);
bool codepage_supported(unsigned codepage);

// Length of a zero-terminated UTF-16 string.
size_t wcslen16(const WCHAR* s);

// Windows-style case folding for names (registry keys, device names):
// ordinal comparison after upper-casing each UTF-16 unit.
WCHAR upcase(WCHAR c);
std::u16string upcase(std::u16string_view s);
bool iequals(std::u16string_view a, std::u16string_view b);

}  // namespace base
