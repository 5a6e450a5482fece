// Counted strings.
#include <string>

#include "base/text.h"
#include "kernel/ex.h"
#include "kernel/rtl.h"

namespace {

constexpr ULONG kStringTag = kernel::pool_tag("Strg");
constexpr size_t kMaxUnicodeBytes = 0xFFFC;

std::u16string_view view(PCUNICODE_STRING s) {
    return s && s->Buffer ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view();
}

void terminate_if_room(PUNICODE_STRING s) {
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

NTSTATUS append(PUNICODE_STRING dest, std::u16string_view src) {
    const size_t bytes = src.size() * sizeof(WCHAR);
    if (dest->Length + bytes > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (bytes) std::memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, src.data(), bytes);
    dest->Length = static_cast<USHORT>(dest->Length + bytes);
    terminate_if_room(dest);
    return STATUS_SUCCESS;
}

int digit_value(WCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = base::wcslen16(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes) bytes = kMaxUnicodeBytes;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    DestinationString->Buffer = const_cast<PSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    if (bytes > 0xFFFE) bytes = 0xFFFE;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    size_t bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength & ~size_t{1};
    if (bytes) std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    terminate_if_room(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    return append(Destination, std::u16string_view(Source, base::wcslen16(Source)));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return append(Destination, view(Source));
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    const std::u16string_view a = view(String1), b = view(String2);
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        if (CaseInSensitive) {
            x = base::upcase(x);
            y = base::upcase(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    WCHAR digits[33];
    size_t n = 0;
    do {
        const ULONG d = Value % Base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? '0' + d : 'A' + d - 10);
        Value /= Base;
    } while (Value);
    if (n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    terminate_if_room(String);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    const std::u16string_view s = view(String);
    size_t i = 0;
    while (i < s.size() && s[i] <= ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (Base == 0) {
        Base = 10;
        if (i + 1 < s.size() && s[i] == '0') {
            const WCHAR p = s[i + 1];
            if (p == 'x' || p == 'X') Base = 16;
            if (p == 'o' || p == 'O') Base = 8;
            if (p == 'b' || p == 'B') Base = 2;
            if (Base != 10) i += 2;
        }
    }
    ULONG v = 0;
    for (; i < s.size(); ++i) {
        const int d = digit_value(s[i]);
        if (d >= static_cast<int>(Base)) break;
        v = v * Base + static_cast<ULONG>(d);
    }
    *Value = negative ? 0u - v : v;
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer) ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const std::string ansi = base::to_codepage(view(SourceString), 1252);
    if (ansi.size() + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
    size_t n = ansi.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        auto* buf = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, n + 1, kStringTag));
        if (!buf) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buf;
        DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    } else if (n >= DestinationString->MaximumLength) {
        if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
        n = DestinationString->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(DestinationString->Buffer, ansi.data(), n);
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n);
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const std::string_view ansi = SourceString && SourceString->Buffer
                                      ? std::string_view(SourceString->Buffer, SourceString->Length)
                                      : std::string_view();
    const std::u16string wide = base::from_codepage(ansi, 1252);
    const size_t bytes = wide.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        auto* buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
        if (!buf) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buf;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bytes) std::memcpy(DestinationString->Buffer, wide.data(), bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    terminate_if_room(DestinationString);
    return STATUS_SUCCESS;
}
