// Kernel base definitions shared by every part of the kernel stand-in.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"

// Interrupt request levels.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL CLOCK_LEVEL = 13;
constexpr KIRQL HIGH_LEVEL = 15;

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};

// Object attributes as the Zw and Io calls take them.
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

// Access rights (DELETE, SYNCHRONIZE, GENERIC_*) are in base/types.h.

// A raised status (ExRaiseStatus, a failed probe): the stand-in for a
// structured exception that the driver's guards catch.
struct NtStatusException {
    NTSTATUS status;
};

[[noreturn]] inline void ExRaiseStatus(NTSTATUS status) { throw NtStatusException{status}; }
