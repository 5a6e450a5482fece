// Memory and strings of the driver.
#pragma once

#include <wdm.h>
#include "kservice/pooltags.h"

// Non-paged, zeroed, tag "UNI1"; nullptr when the pool has none. Freed
// with ExFreePoolWithTag(p, TAG_UNI1).
PVOID AllocZeroed(SIZE_T size);

// Gives the string a zeroed paged buffer of that many wide characters
// (tag "str4"): Length 0, MaximumLength characters x 2.
// STATUS_INVALID_PARAMETER when that is more than a counted string holds,
// STATUS_INSUFFICIENT_RESOURCES when the pool has none.
NTSTATUS NewString(PUNICODE_STRING string, USHORT characters);
// Frees the buffer of a string made by NewString or ComposeName and
// empties the string; an empty string is left alone.
void FreeString(PUNICODE_STRING string);

// out = prefix + text, then, unless index is 255, the index in decimal
// padded to three digits with "0" ("Card" "In" 7 -> "CardIn007"). The
// buffer is paged (tag "str1") and zero-terminated; Length excludes the
// terminator. A null prefix or text counts as empty.
NTSTATUS ComposeName(PCWSTR prefix, PCWSTR text, ULONG index, PUNICODE_STRING out);
