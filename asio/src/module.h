// Module state of the library and its exports.
#pragma once

#include <atomic>

#include <windows.h>

namespace dvasio {

struct TModuleState {
    HINSTANCE Instance = nullptr;
    DWORD Platform = 0;          // 1 Windows 9x, 2 NT
    std::atomic<LONG> Locks{0};  // LockServer count
};
TModuleState& Module();

}  // namespace dvasio
