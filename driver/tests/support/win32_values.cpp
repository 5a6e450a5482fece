/*
 * Writes one machine-wide registry value through a key handle that lives only for the call.
 */
#include "win32_values.h"

#include "win32/registry.h"

long SetMachineValueWin32(const std::u16string& subkey, const std::u16string& name, uint32_t type, const void* data,
                          uint32_t size) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    // The key is closed even after a failed write, whose error r still carries.
    RegCloseKey(key);
    return r;
}
