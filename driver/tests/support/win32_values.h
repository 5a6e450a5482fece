// Values written as a program writes them (the Win32 registry calls),
// for tests whose sources use the kernel's headers.
#pragma once

#include <cstdint>
#include <string>

// Creates HKEY_LOCAL_MACHINE\subkey when needed and sets the value; the
// Win32 result (0 on success).
long SetMachineValueWin32(const std::u16string& subkey, const std::u16string& name, uint32_t type, const void* data,
                          uint32_t size);
