// The version of the simulated Windows, from the machine description
// ("machine/description.h"; default Windows 10 build 19045 workstation).
#pragma once

#include <cstddef>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/ntdef.h"

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};
using PRTL_OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW*;

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, szCSDVersion) == 20);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wProductType) == 282);

constexpr ULONG VER_PLATFORM_WIN32_NT = 2;
constexpr UCHAR VER_NT_WORKSTATION = 1;
constexpr UCHAR VER_NT_DOMAIN_CONTROLLER = 2;
constexpr UCHAR VER_NT_SERVER = 3;
constexpr USHORT VER_SUITE_SINGLEUSERTS = 0x0100;

// NTDDI values: (major << 24) | (minor << 16) | (service pack << 8), and
// for Windows 10 and later the release in the low byte.
constexpr ULONG NTDDI_WIN7 = 0x06010000;
constexpr ULONG NTDDI_WIN8 = 0x06020000;
constexpr ULONG NTDDI_WINBLUE = 0x06030000;
constexpr ULONG NTDDI_WIN10 = 0x0A000000;
constexpr ULONG NTDDI_WIN10_RS1 = 0x0A000002;
constexpr ULONG NTDDI_WIN10_RS5 = 0x0A000006;
constexpr ULONG NTDDI_WIN10_VB = 0x0A000008;
constexpr ULONG NTDDI_WIN10_CO = 0x0A00000B;
constexpr ULONG NTDDI_WIN10_NI = 0x0A00000C;

// dwOSVersionInfoSize must be the size of one of the two layouts, else
// STATUS_INVALID_PARAMETER.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
// Any argument may be nullptr. Returns FALSE (a free build).
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion);
// TRUE when the running version is at least Version.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);
