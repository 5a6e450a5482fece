// GUID texts: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal
// digits of either case on reading, upper case on writing (as the registry
// holds class ids).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

namespace com {

// nullopt for anything but exactly the braced 38-character form.
std::optional<GUID> parse_guid(std::u16string_view text);
std::optional<GUID> parse_guid(std::string_view text);
std::u16string format_guid(const GUID& guid);
std::string format_guid_ansi(const GUID& guid);

}  // namespace com

// The braced text with its NUL into lpsz; the characters written with the
// NUL, or 0 when cchMax is below 39.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// NOERROR, or CO_E_CLASSSTRING for a text that is no braced GUID.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);
