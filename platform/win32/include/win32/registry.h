// Win32 registry calls with Windows' signatures and return codes, on the
// machine registry store (machine/registry.h).
//
//   HKEY k;
//   DWORD disposition;
//   LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Dravik Vantor I\\General", 0, nullptr,
//                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disposition);
//   DWORD v = 1;
//   RegSetValueExW(k, u"Hotkeys", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
//   RegCloseKey(k);
//
// Which store: machine::registry::current() (set by simhost or a test
// fixture with set_current, else the machine root's database).
// HKEY_CURRENT_USER is HKEY_USERS\<machine::registry::kSimulatedUserSid>;
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
//
// Access: a handle has the rights it was opened with (generic rights
// mapped); a call that needs a right the handle lacks gives
// ERROR_ACCESS_DENIED (values: KEY_QUERY_VALUE to read, KEY_SET_VALUE to
// write; KEY_ENUMERATE_SUB_KEYS to enumerate sub-keys). KEY_WOW64_* are
// ignored. Every other failure gives Windows' code for it: ERROR_FILE_NOT_FOUND
// (no such key or value), ERROR_MORE_DATA (buffer too small; the size needed
// is returned), ERROR_NO_MORE_ITEMS, ERROR_INVALID_HANDLE, ERROR_KEY_DELETED,
// ERROR_CHILD_MUST_BE_VOLATILE, ERROR_ACCESS_DENIED for deleting a key that
// has sub-keys, ERROR_BADDB for a damaged database, ...
//
// Values are stored as written: RegSetValueExW accepts any type and size (a
// REG_DWORD of 2 bytes too, as Windows does); RegGetValueW checks type and
// size on reading and terminates strings.
#pragma once

#include "base/types.h"
#include "base/winerror.h"
#include "machine/registry_defs.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000001u)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002u)));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000003u)));

struct SECURITY_ATTRIBUTES;
using PFILETIME = FILETIME*;

// RegGetValueW flags.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Creates every missing key of the path (with dwOptions' volatility).
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegFlushKey(HKEY hKey);

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE* lpData,
                         LPDWORD lpcbData);
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Sub-keys in upcased-name order, values in insertion order.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);

// A key with sub-keys cannot be deleted (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// lpSubKey null: deletes hKey's values and sub-trees; else the sub-key and its sub-tree.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

namespace win32::registry {
// Open registry handles of this process (leak checks in tests).
size_t open_key_count();
}  // namespace win32::registry
