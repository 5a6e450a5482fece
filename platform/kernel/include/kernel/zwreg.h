// Kernel registry calls: the Zw key and value calls and the Rtl helpers,
// with Windows' signatures, records and status codes, on the machine
// registry store (machine/registry.h). Key handles are kernel handles
// (kernel/ob.h) closed with ZwClose. Every call requires PASSIVE_LEVEL
// (a bug check otherwise).
//
//   UNICODE_STRING name;
//   RtlInitUnicodeString(&name, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\x");
//   OBJECT_ATTRIBUTES oa;
//   InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
//   HANDLE key; ULONG disposition;
//   NTSTATUS s = ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, &disposition);
//   ...
//   ZwClose(key);
//
// Buffer protocol of the query and enumerate calls (as Windows): ResultLength
// always receives the size the whole record needs; a buffer smaller than the
// record's fixed part gives STATUS_BUFFER_TOO_SMALL and nothing is written;
// one that holds the fixed part but not the name or data gives
// STATUS_BUFFER_OVERFLOW with the fixed part (and as much of the name as
// fits) written.
#pragma once

#include <cstddef>

#include "kernel/ntdef.h"
#include "machine/registry_defs.h"

enum KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
};

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24);

struct KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // from the start of the record; 0xFFFFFFFF without a class
    ULONG ClassLength;  // bytes
    ULONG NameLength;   // bytes
    WCHAR Name[1];      // the name, then the class
};
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24 && sizeof(KEY_NODE_INFORMATION) == 32);

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF without a class
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;       // bytes
    ULONG MaxClassLen;      // bytes
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;  // bytes
    WCHAR Class[1];
};
static_assert(offsetof(KEY_FULL_INFORMATION, SubKeys) == 20 && offsetof(KEY_FULL_INFORMATION, Class) == 44 &&
              sizeof(KEY_FULL_INFORMATION) == 48);

struct KEY_NAME_INFORMATION {
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // the full object name
};
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4 && sizeof(KEY_NAME_INFORMATION) == 8);

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record, 8-aligned, after the name
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24);

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;
using PKEY_NODE_INFORMATION = KEY_NODE_INFORMATION*;
using PKEY_FULL_INFORMATION = KEY_FULL_INFORMATION*;
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

// ---- Keys and values ----
// ObjectName is absolute ("\Registry\Machine\...") without RootDirectory,
// else relative to the key RootDirectory. ZwCreateKey creates the last
// component only (a missing key before it: STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Marks the key deleted: STATUS_CANNOT_DELETE while it has sub-keys; every
// handle to it then gets STATUS_KEY_DELETED. The handle stays to be closed.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength);
// Sub-keys come in upcased-name order; past the end STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
// Stores the bytes as given, of any type and size (as Windows does).
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
// Values come in the order they were first written.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// ---- Rtl registry helpers ----
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;    // Path is "\Registry\..."
constexpr ULONG RTL_REGISTRY_SERVICES = 1;    // \Registry\Machine\System\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_CONTROL = 2;     // \Registry\Machine\System\CurrentControlSet\Control
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;  // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;   // \Registry\Machine\Hardware\DeviceMap
constexpr ULONG RTL_REGISTRY_USER = 5;        // \Registry\User\<the simulated user's SID>
constexpr ULONG RTL_REGISTRY_MAXIMUM = 6;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;  // Path is a key handle
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
constexpr ULONG RTL_QUERY_REGISTRY_NOSTRING = 0x00000080;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_MASK = 0xFFu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Flags) == 8 && offsetof(RTL_QUERY_REGISTRY_TABLE, Name) == 16 &&
              offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultType) == 32 &&
              offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultLength) == 48 && sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);

// Runs the query table (terminated by an entry with neither QueryRoutine
// nor Name) against the key RelativeTo/Path.
//
// DIRECT entries store into EntryContext: REG_SZ / REG_EXPAND_SZ (and
// REG_MULTI_SZ with NOEXPAND) into a UNICODE_STRING (Buffer null: a buffer is
// allocated from paged pool, free it with RtlFreeUnicodeString; too small:
// STATUS_BUFFER_TOO_SMALL); data of at most 4 bytes straight into
// EntryContext; larger data into a buffer whose first LONG gives its size:
// negative -n: the data alone, in n bytes; positive n: {ULONG length,
// ULONG type, data}. A missing value takes the entry's default
// (DefaultType REG_NONE: none, the entry is skipped) unless REQUIRED
// (STATUS_OBJECT_NAME_NOT_FOUND). With TYPECHECK the stored value's type
// must be (DefaultType >> 24), else STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment);
// The key must exist.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates every missing component of the path (non-volatile).
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
