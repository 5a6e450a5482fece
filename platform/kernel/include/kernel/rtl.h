// Run-time library: counted strings, safe string formatting and copying,
// memory helpers. Windows names, signatures and results.
//
// Counted strings (UNICODE_STRING / ANSI_STRING, from "kernel/ntdef.h"):
// lengths in bytes, not necessarily zero-terminated; the routines add a
// terminator where there is room. "ANSI" is Windows-1252. Strings that an
// Rtl routine allocates (Allocate = TRUE) come from paged pool, tag "Strg",
// and are freed with RtlFreeUnicodeString / RtlFreeAnsiString.
//
// Formatting (RtlStringCb/CchPrintfW/A): %d %i %u %x %X %o %c %C %s %S %p %%
// with flags "-+ 0#", width and precision (also "*"), and the length
// modifiers h, hh, l (32 bits, as on Windows), ll, I64, I32, I (pointer
// size), z and w. In the W forms %s, %ls, %ws are wide strings and %S, %hs
// narrow (Windows-1252) ones; in the A forms the other way round; %c and %C
// alike. %p prints 16 upper-case hex digits. Results: STATUS_SUCCESS;
// STATUS_BUFFER_OVERFLOW when the output was truncated (the buffer then
// holds the zero-terminated beginning); STATUS_INVALID_PARAMETER for a size
// of 0 or above NTSTRSAFE_MAX_CCH, and for an unknown conversion (the
// buffer then holds an empty string).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/ntdef.h"

using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;
using PCSZ = const char*;

constexpr size_t NTSTRSAFE_MAX_CCH = 2147483647;

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// Copies what fits into Destination's buffer (Source nullptr: empty).
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL (nothing appended) when it does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Base 0 (10), 2, 8, 10 or 16; upper-case digits. STATUS_BUFFER_OVERFLOW
// when the digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Leading blanks and a sign are accepted; base 0 reads a "0x", "0o" or "0b"
// prefix (else decimal); conversion stops at the first character that is no
// digit of the base.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);
// Without allocation: STATUS_BUFFER_OVERFLOW with what fits.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// Without allocation: STATUS_BUFFER_OVERFLOW, nothing copied.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList);
NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList);
// Truncating copy and concatenation; STATUS_BUFFER_OVERFLOW when cut,
// STATUS_INVALID_PARAMETER for a bad size or (Cat) a destination without
// a terminator inside the buffer.
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);

inline void RtlZeroMemory(void* Destination, SIZE_T Length) { std::memset(Destination, 0, Length); }
inline void RtlFillMemory(void* Destination, SIZE_T Length, UCHAR Fill) { std::memset(Destination, Fill, Length); }
inline void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);
}
// The number of leading bytes that match.
inline SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}
