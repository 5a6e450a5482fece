#include "kservice/registry.h"

#include <cstddef>
#include <cstring>

#include <wdm.h>
#include "kservice/pooltags.h"

namespace {

NTSTATUS Create(HANDLE parent, PCWSTR name, ULONG options, PHANDLE key) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, options, &disposition);
}

NTSTATUS Open(PCWSTR path, ACCESS_MASK access, PHANDLE key) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &oa);
}

}  // namespace

NTSTATUS CreateKey(HANDLE parent, PCWSTR name, PHANDLE key) {
    return Create(parent, name, REG_OPTION_NON_VOLATILE, key);
}

NTSTATUS CreateVolatileKey(HANDLE parent, PCWSTR name, PHANDLE key) {
    return Create(parent, name, REG_OPTION_VOLATILE, key);
}

namespace {
// Creates the volatile sub-key of a key just opened, then closes that key.
NTSTATUS VolatileSubKey(NTSTATUS opened, HANDLE parent, PCWSTR name, PHANDLE key) {
    if (!NT_SUCCESS(opened)) return opened;
    const NTSTATUS s = CreateVolatileKey(parent, name, key);
    ZwClose(parent);
    return s;
}
}  // namespace

NTSTATUS OpenDevicesKey(PCWSTR path, PHANDLE key) {
    HANDLE parent = nullptr;
    const NTSTATUS s = Open(path, KEY_ALL_ACCESS, &parent);
    return VolatileSubKey(s, parent, u"Devices", key);
}

NTSTATUS OpenStateKey(PUNICODE_STRING interfaceName, PHANDLE key) {
    HANDLE parent = nullptr;
    const NTSTATUS s = IoOpenDeviceInterfaceRegistryKey(interfaceName, KEY_ALL_ACCESS, &parent);
    return VolatileSubKey(s, parent, u"State", key);
}

NTSTATUS DeleteKeyByPath(PCWSTR path) {
    HANDLE key = nullptr;
    NTSTATUS s = Open(path, KEY_ALL_ACCESS | DELETE, &key);
    if (!NT_SUCCESS(s)) return s;
    s = ZwDeleteKey(key);
    ZwClose(key);
    return s;
}

NTSTATUS QueryDword(HANDLE key, PCWSTR name, PULONG value) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length = 0;
    const NTSTATUS s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, sizeof buffer, &length);
    if (s == STATUS_BUFFER_OVERFLOW) return STATUS_OBJECT_TYPE_MISMATCH;  // longer than 4 bytes
    if (!NT_SUCCESS(s)) return s;
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
}

int ReadValueDefault(PCWSTR path, PCWSTR name, PVOID value, ULONG type, ULONG size) {
    // The value is read whole into a buffer of its own, and taken only when
    // its type is the one asked for and it fits the caller's buffer exactly
    // (a REG_DWORD 4 bytes, a REG_BINARY its field's size); anything else
    // reads as missing and the caller's default stays untouched. (The
    // direct query would copy a longer value over the caller's buffer.)
    HANDLE key = nullptr;
    if (!NT_SUCCESS(Open(path, KEY_READ, &key))) return 0;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    const ULONG room = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) + size;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePool2(POOL_FLAG_PAGED, room, TAG_UNI));
    int read = 0;
    if (info) {
        ULONG length = 0;
        if (NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, room, &length)) &&
            info->Type == type && info->DataLength == size && (type == REG_DWORD || type == REG_BINARY)) {
            std::memcpy(value, info->Data, size);
            read = 1;
        }
        ExFreePoolWithTag(info, TAG_UNI);
    }
    ZwClose(key);
    return read;
}

ULONG ReadCardValue(PCWSTR cardKeyPath, PCWSTR name, ULONG defaultValue) {
    ULONG value = defaultValue;
    ReadValueDefault(cardKeyPath, name, &value, REG_DWORD, sizeof value);
    return value;
}

NTSTATUS WriteCardValue(PCWSTR cardKeyPath, PCWSTR name, ULONG value) {
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, cardKeyPath, name, REG_DWORD, &value, sizeof value);
}
