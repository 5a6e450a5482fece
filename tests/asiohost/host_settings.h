// The driver library's per-application settings of a host program, below
// HKEY_CURRENT_USER "Software\dravik\ASIO\<display name>\<the program's
// path with "/" for "\">", as its setup dialog writes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/module.h"
#include "win32/registry.h"

namespace host_settings {

inline std::string ThisProgram() {
    char exe[4096] = {};
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    return std::string(exe, n);
}

// Only the listed devices (none: devices as the host's buffers need them)
// and a buffer size (0: the driver's). Call with ASSERT_NO_FATAL_FAILURE.
inline void Write(const std::string& program, const std::vector<uint32_t>& ids, DWORD buffer_size) {
    ASSERT_FALSE(program.empty());
    std::u16string key_path = u"Software\\dravik\\ASIO\\Tavrin ZX8\\";
    for (char c : program) key_path.push_back(c == '\\' ? u'/' : static_cast<unsigned char>(c));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD mode = ids.empty() ? 0 : 1, priority = 31;
    const auto set = [&](const char16_t* name, DWORD type, const void* data, size_t bytes) {
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS)
            << static_cast<const void*>(name);
    };
    set(u"DevSelMode", REG_DWORD, &mode, 4);
    set(u"Priority", REG_DWORD, &priority, 4);
    set(u"BufferSize", REG_DWORD, &buffer_size, 4);
    set(u"DevList", REG_BINARY, ids.data(), 4 * ids.size());
    RegCloseKey(key);
}

}  // namespace host_settings
