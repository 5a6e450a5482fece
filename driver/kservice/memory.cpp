#include "kservice/memory.h"

#include <wdm.h>

PVOID AllocZeroed(SIZE_T size) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, TAG_UNI1); }

NTSTATUS NewString(PUNICODE_STRING string, USHORT characters) {
    if (characters == 0 || characters > 0x7FFF) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, characters * sizeof(WCHAR), TAG_STR4));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    string->Buffer = buffer;
    string->Length = 0;
    string->MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void FreeString(PUNICODE_STRING string) {
    if (!string->Buffer) return;
    ExFreePool(string->Buffer);  // either tag: str4 or str1
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}

namespace {
size_t Length16(PCWSTR s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}
}  // namespace

NTSTATUS ComposeName(PCWSTR prefix, PCWSTR text, ULONG index, PUNICODE_STRING out) {
    const size_t lp = Length16(prefix), lt = Length16(text);
    WCHAR digits[10];  // the index backwards
    size_t nd = 0;
    if (index != 255) {
        for (ULONG v = index; v || nd < 3; v /= 10) digits[nd++] = static_cast<WCHAR>(u'0' + v % 10);
    }
    const size_t chars = lp + lt + nd;
    const size_t bytes = (chars + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFE) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, TAG_STR1));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    PWSTR p = buffer;
    for (size_t i = 0; i < lp; ++i) *p++ = prefix[i];
    for (size_t i = 0; i < lt; ++i) *p++ = text[i];
    while (nd) *p++ = digits[--nd];
    *p = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
