// The version record of the simulated Windows, from the machine
// description's [windows] section (machine/description.h).
//
// GetVersionExW answers with the true version, as Windows does for a
// program whose manifest declares support for Windows 10 and 11.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276);
static_assert(offsetof(OSVERSIONINFOEXW, wProductType) == 282);

using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;

// dwOSVersionInfoSize must be 276 or 284 (FALSE with ERROR_INSUFFICIENT_BUFFER
// otherwise); the record is filled up to that size.
BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation);
// The same; STATUS_INVALID_PARAMETER for another size.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* lpVersionInformation);
