// Code pages of the simulated PC and the conversions between them and
// UTF-16: the ANSI code page is Windows-1252, the OEM code page 850.
#pragma once

#include "base/types.h"

using LPCCH = const char*;
using LPCWCH = const WCHAR*;
using LPBOOL = BOOL*;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

UINT GetACP();
UINT GetOEMCP();
BOOL IsValidCodePage(UINT CodePage);

// cbMultiByte -1: the text ends with its NUL, which is converted and
// counted. cchWideChar 0: the length needed. Answers the characters
// written, or 0 with the last error (ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS, and with
// MB_ERR_INVALID_CHARS ERROR_NO_UNICODE_TRANSLATION for a byte sequence
// that is no UTF-8). Without that flag such bytes become U+FFFD.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
// The same the other way. A character the code page lacks becomes
// *lpDefaultChar ("?" without one) and sets *lpUsedDefaultChar; for UTF-8
// both must be nullptr, and an unpaired surrogate becomes U+FFFD (with
// WC_ERR_INVALID_CHARS: ERROR_NO_UNICODE_TRANSLATION).
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);
