// The system's message texts for Win32 error codes (FormatMessageW), and
// the local heap that FORMAT_MESSAGE_ALLOCATE_BUFFER hands out.
#pragma once

#include <cstdarg>
#include <string_view>

#include "base/types.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
constexpr DWORD LANG_NEUTRAL = 0x00;
constexpr DWORD LANG_ENGLISH = 0x09;

using HLOCAL = void*;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;

namespace win32 {

// The English text of a code, ending in CR LF as Windows gives it; empty
// for a code the system has no text for.
std::u16string_view system_message(DWORD code);

}  // namespace win32

// Only FORMAT_MESSAGE_FROM_SYSTEM (with IGNORE_INSERTS, ALLOCATE_BUFFER and
// ARGUMENT_ARRAY, which change nothing for texts without inserts); the
// line-width bits must be 0. Any language id gives the English text.
// Returns the characters stored without the terminator; 0 with
// ERROR_MR_MID_NOT_FOUND for an unknown code, ERROR_INSUFFICIENT_BUFFER when
// nSize is too small, ERROR_INVALID_PARAMETER for other flags.
// With ALLOCATE_BUFFER, lpBuffer is an LPWSTR* that receives a LocalAlloc'd
// buffer (free it with LocalFree).
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// nullptr on success, as Windows returns.
HLOCAL LocalFree(HLOCAL hMem);
