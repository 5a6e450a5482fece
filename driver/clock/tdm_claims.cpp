// The TDM channel claim keys.
#include "clock/tdm_claims.h"

#include <wdm.h>
#include "kservice/registry.h"

namespace {

constexpr WCHAR kTdmKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DravikTdm";
constexpr WCHAR kClaimPrefix[] = u"\\usage-chn";
constexpr ULONG kPathChars = sizeof kTdmKey / 2 + sizeof kClaimPrefix / 2 + 10;

struct ClaimPath {
    WCHAR Text[kPathChars];
};

// The claim key's path; FALSE when it does not fit.
BOOLEAN BuildClaimPath(ULONG channel, ClaimPath* path) {
    ULONG n = 0;
    for (const WCHAR* s : {kTdmKey, kClaimPrefix})
        for (; *s; ++s) {
            if (n + 1 >= kPathChars) return FALSE;
            path->Text[n++] = *s;
        }
    WCHAR digits[10];
    ULONG nd = 0;
    do {
        digits[nd++] = static_cast<WCHAR>(u'0' + channel % 10);
        channel /= 10;
    } while (channel);
    if (n + nd >= kPathChars) return FALSE;
    while (nd) path->Text[n++] = digits[--nd];
    path->Text[n] = 0;
    return TRUE;
}

BOOLEAN ByPass() {
    ULONG value = 0;
    ReadValueDefault(kTdmKey, u"ByPass", &value, REG_DWORD, sizeof value);
    return value != 0;
}

NTSTATUS OpenKey(PCWSTR path, PHANDLE key) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS | DELETE, &oa);
}

// "Product" equals name: a REG_SZ whose text up to its first zero (or its
// end) is name. *readable is FALSE when the value is missing or no text.
BOOLEAN ProductIs(HANDLE key, const WCHAR* name, BOOLEAN* readable) {
    *readable = FALSE;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, u"Product");
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512] = {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length = 0;
    const NTSTATUS s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, sizeof buffer, &length);
    // Longer than any product name: someone else's claim, but a readable one.
    if (s == STATUS_BUFFER_OVERFLOW) {
        *readable = TRUE;
        return FALSE;
    }
    if (!NT_SUCCESS(s) || info->Type != REG_SZ || info->DataLength % 2) return FALSE;
    *readable = TRUE;
    const auto* text = reinterpret_cast<const WCHAR*>(info->Data);
    const ULONG chars = info->DataLength / 2;
    if (!name) name = u"";
    ULONG i = 0;
    for (; i < chars && text[i]; ++i)
        if (text[i] != name[i]) return FALSE;
    return name[i] == 0;
}

}  // namespace

LONG TdmClaimCheck(LONG cardNumber, const WCHAR* productName, ULONG channel, BOOLEAN* owned) {
    *owned = FALSE;
    if (channel >= kTdmChannels) return TDM_BAD_CHANNEL;
    if (ByPass()) return TDM_OK;
    ClaimPath path;
    if (!BuildClaimPath(channel, &path)) return TDM_REGISTRY_ERROR;
    HANDLE key = nullptr;
    const NTSTATUS s = OpenKey(path.Text, &key);
    if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return TDM_OK;
    if (!NT_SUCCESS(s)) return TDM_REGISTRY_ERROR;
    BOOLEAN productReadable = FALSE;
    const BOOLEAN sameProduct = ProductIs(key, productName, &productReadable);
    ULONG number = 0;
    const BOOLEAN numberReadable = NT_SUCCESS(QueryDword(key, u"CardNumber", &number));
    LONG result;
    if (productReadable && numberReadable) {
        *owned = sameProduct && number == static_cast<ULONG>(cardNumber);
        result = *owned ? TDM_OK : TDM_HELD_ELSEWHERE;
    } else {
        result = NT_SUCCESS(ZwDeleteKey(key)) ? TDM_OK : TDM_KEY_FAILED;
    }
    ZwClose(key);
    return result;
}

LONG TdmClaim(LONG cardNumber, const WCHAR* productName, ULONG channel) {
    if (channel >= kTdmChannels) return TDM_BAD_CHANNEL;
    if (ByPass()) return TDM_OK;
    ClaimPath path;
    if (!BuildClaimPath(channel, &path)) return TDM_REGISTRY_ERROR;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(CreateKey(nullptr, path.Text, &key))) {
        HANDLE tdm = nullptr;
        if (NT_SUCCESS(CreateKey(nullptr, kTdmKey, &tdm))) ZwClose(tdm);
        if (!NT_SUCCESS(CreateKey(nullptr, path.Text, &key))) return TDM_KEY_FAILED;
    }
    const WCHAR* name = productName ? productName : u"";
    ULONG chars = 0;
    while (name[chars]) ++chars;
    const auto number = static_cast<ULONG>(cardNumber);
    const BOOLEAN written = NT_SUCCESS(SetValue(key, u"Product", REG_SZ, name, (chars + 1) * sizeof(WCHAR))) &&
                            NT_SUCCESS(SetValue(key, u"CardNumber", REG_DWORD, &number, sizeof number));
    ZwClose(key);
    return written ? TDM_OK : TDM_REGISTRY_ERROR;
}

LONG TdmReleaseClaim(LONG cardNumber, const WCHAR* productName, ULONG channel) {
    if (channel >= kTdmChannels) return TDM_BAD_CHANNEL;
    if (ByPass()) return TDM_OK;
    BOOLEAN owned = FALSE;
    const LONG r = TdmClaimCheck(cardNumber, productName, channel, &owned);
    if (r == TDM_OK && owned) {
        ClaimPath path;
        BuildClaimPath(channel, &path);
        const NTSTATUS s = DeleteKeyByPath(path.Text);
        if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_NOT_FOUND) return TDM_KEY_FAILED;
        return TDM_OK;
    }
    return r == TDM_OK || r == TDM_HELD_ELSEWHERE ? TDM_OK : r;
}
