#include "win32/version.h"

#include <algorithm>
#include <cstring>

#include "base/machine_root.h"
#include "base/winerror.h"
#include "machine/description.h"
#include "win32/handle.h"

namespace {

// The Windows of the machine this process runs on: the booted one when a
// machine runs in this process, else what the machine root describes now
// (a root without a description, or with a broken one: the default).
machine::WindowsVersion running_windows() {
    if (machine::description_set()) return machine::description().windows;
    try {
        return machine::Description::load(base::machine_root()).windows;
    } catch (const std::exception&) {
        return machine::Description{}.windows;
    }
}

bool fill(OSVERSIONINFOW* info) {
    const DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return false;
    const machine::WindowsVersion v = running_windows();
    OSVERSIONINFOEXW r{};
    r.dwOSVersionInfoSize = size;
    r.dwMajorVersion = v.major;
    r.dwMinorVersion = v.minor;
    r.dwBuildNumber = v.build;
    r.dwPlatformId = v.platform_id;
    const size_t n = std::min<size_t>(v.csd_version.size(), 127);
    std::copy_n(v.csd_version.data(), n, r.szCSDVersion);
    r.wServicePackMajor = v.service_pack_major;
    r.wServicePackMinor = v.service_pack_minor;
    r.wSuiteMask = v.suite_mask;
    r.wProductType = v.product_type;
    std::memcpy(info, &r, size);
    return true;
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation) {
    if (!lpVersionInformation || !fill(lpVersionInformation)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* lpVersionInformation) {
    if (!lpVersionInformation || !fill(lpVersionInformation)) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}
