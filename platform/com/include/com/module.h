// Modules of a process: the executable and the libraries it loads.
//
// A module handle is the address at which the module is mapped, as on
// Windows. LoadLibrary maps a library (a Windows path "C:\..." names its
// host file on the machine's drives, win32/folders.h; any other name is a
// host path) and, the first time, calls its exported entry point
// "DllEntryPoint" (BOOL (HINSTANCE, DWORD reason, LPVOID)) with
// DLL_PROCESS_ATTACH; a FALSE result unloads it again and LoadLibrary
// fails with ERROR_DLL_INIT_FAILED. The last FreeLibrary calls it with
// DLL_PROCESS_DETACH and unmaps the library.
#pragma once

#include "base/types.h"
#include "base/winerror.h"

using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// The entry point a library may export.
using PDLL_ENTRY_POINT = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// nullptr: the executable. A name matches a loaded module's file name with
// or without its extension, ignoring case.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// The module's full path (a Windows path when it lies on the machine's
// drives, else the host path); the standard truncating size protocol.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

namespace com {
// The module that holds the given code or data address (nullptr when none).
HMODULE module_of(const void* address);
}  // namespace com

// Marks a function a library exports (the rest of a server stays hidden).
#define DLL_EXPORT extern "C" __attribute__((visibility("default")))
