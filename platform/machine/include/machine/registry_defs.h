// Registry constants shared by the kernel calls (kernel/zwreg.h) and the
// Win32 calls (win32/registry.h): access rights, create options and
// dispositions, with Windows' values. Value types are in base/types.h.
#pragma once

#include "base/types.h"

// Key access rights.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_WOW64_64KEY = 0x0100;
constexpr ACCESS_MASK KEY_WOW64_32KEY = 0x0200;
constexpr ACCESS_MASK KEY_WOW64_RES = 0x0300;
constexpr ACCESS_MASK KEY_READ = 0x00020019;   // READ_CONTROL | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;  // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;
// MAXIMUM_ALLOWED, as registry calls grant it (every right: no security descriptors here).
constexpr ACCESS_MASK REG_MAXIMUM_ALLOWED = 0x02000000;

// Create options.
constexpr ULONG REG_OPTION_RESERVED = 0x00000000;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;
constexpr ULONG REG_OPTION_CREATE_LINK = 0x00000002;
constexpr ULONG REG_OPTION_BACKUP_RESTORE = 0x00000004;
constexpr ULONG REG_OPTION_OPEN_LINK = 0x00000008;
constexpr ULONG REG_OPTION_DONT_VIRTUALIZE = 0x00000010;
constexpr ULONG REG_LEGAL_OPTION = 0x0000001F;

// Dispositions of a create.
constexpr ULONG REG_CREATED_NEW_KEY = 0x00000001;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x00000002;

// Limits: characters of one key-name component and of a value name.
constexpr size_t REG_MAX_KEY_NAME_CHARS = 255;
constexpr size_t REG_MAX_VALUE_NAME_CHARS = 16383;

// Maps a requested access mask (generic rights, MAXIMUM_ALLOWED) to key rights.
constexpr ACCESS_MASK reg_map_generic_access(ACCESS_MASK desired) {
    ACCESS_MASK m = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | REG_MAXIMUM_ALLOWED |
                                KEY_WOW64_RES);
    if (desired & GENERIC_READ) m |= KEY_READ;
    if (desired & GENERIC_WRITE) m |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) m |= KEY_EXECUTE;
    if (desired & GENERIC_ALL) m |= KEY_ALL_ACCESS;
    if (desired & REG_MAXIMUM_ALLOWED) m |= KEY_ALL_ACCESS;
    return m;
}
