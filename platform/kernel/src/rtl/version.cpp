#include "kernel/version.h"

#include <algorithm>
#include <cstring>

#include "kernel/rtl.h"
#include "machine/description.h"

namespace {

// The first build of each Windows 10/11 release and its NTDDI release byte.
struct Release {
    ULONG build;
    ULONG ntddi;
};
constexpr Release kReleases[] = {
    {10240, 0x00}, {10586, 0x01}, {14393, 0x02}, {15063, 0x03}, {16299, 0x04}, {17134, 0x05}, {17763, 0x06},
    {18362, 0x07}, {19041, 0x08}, {20348, 0x0A}, {22000, 0x0B}, {22621, 0x0C},
};

ULONG current_ntddi() {
    const machine::WindowsVersion& v = machine::description().windows;
    const ULONG base = (v.major & 0xFF) << 24 | (v.minor & 0xFF) << 16;
    if (v.major < 10) return base | (v.service_pack_major & 0xFF) << 8;
    ULONG release = 0;
    for (const Release& r : kReleases)
        if (v.build >= r.build) release = r.ntddi;
    return base | release;
}

}  // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    const machine::WindowsVersion& v = machine::description().windows;
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = v.platform_id;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    std::copy_n(v.csd_version.begin(), std::min<size_t>(v.csd_version.size(), 127), lpVersionInformation->szCSDVersion);
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = v.service_pack_major;
        ex->wServicePackMinor = v.service_pack_minor;
        ex->wSuiteMask = v.suite_mask;
        ex->wProductType = v.product_type;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion) {
    const machine::WindowsVersion& v = machine::description().windows;
    if (MajorVersion) *MajorVersion = v.major;
    if (MinorVersion) *MinorVersion = v.minor;
    if (BuildNumber) *BuildNumber = v.build;
    if (CSDVersion) {
        UNICODE_STRING src;
        src.Buffer = const_cast<PWSTR>(v.csd_version.c_str());
        src.Length = static_cast<USHORT>(v.csd_version.size() * sizeof(WCHAR));
        src.MaximumLength = src.Length;
        RtlCopyUnicodeString(CSDVersion, &src);
    }
    return FALSE;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return Version <= current_ntddi() ? TRUE : FALSE; }
