#include "win32/rtlerror.h"

#include <gtest/gtest.h>

#include "base/winerror.h"

namespace {

// The NTSTATUS values a driver returns for its Win32-style codes, and what a
// program's GetLastError shows for them.
TEST(RtlNtStatusToDosError, DriverCodesArriveAsOnWindows) {
    struct Case {
        uint32_t status;
        ULONG win32;
    };
    const Case cases[] = {
        {0x00000000, 0},    {0xC00000AF, 1},    {0xC0000008, 6},    {0xC0000087, 14},
        {0xC00000A3, 21},   {0xC0000004, 24},   {0xC0000043, 32},   {0xC00000C0, 55},
        {0xC000000D, 87},   {0xC0000108, 2404}, {0xC0000002, 1},    {0xC00000D9, 232},
        {0xC0000018, 487},  {0xC000014C, 1009}, {0xC000010E, 1056}, {0xC000009A, 1450},
        {0xC0000001, 31},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.status)), c.win32) << std::hex << c.status;
}

TEST(RtlNtStatusToDosError, IoStatusesAndWrappedWin32Codes) {
    struct Case {
        NTSTATUS status;
        ULONG win32;
    };
    const Case cases[] = {
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {ZX_NTSTATUS(0xC0070000u | 1413), 1413},  // FACILITY_WIN32 error
        {ZX_NTSTATUS(0x80070000u | 234), 234},    // ... and warning
        {ZX_NTSTATUS(0xC0001234u), ERROR_MR_MID_NOT_FOUND},
        // Statuses of the kernel's own that Windows maps as well.
        {ZX_NTSTATUS(0x80000006u), 18},                // no more files
        {ZX_NTSTATUS(0xC000007Cu), ERROR_NO_TOKEN},    // no token
        {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
        {ZX_NTSTATUS(0xC0000135u), ERROR_MOD_NOT_FOUND},  // DLL not found
        {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
        {STATUS_NOT_MAPPED_VIEW, ERROR_INVALID_ADDRESS},
        {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
        {STATUS_MAPPED_ALIGNMENT, 1132},
        {STATUS_PLUGPLAY_NO_DEVICE, 1058},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.win32) << std::hex << static_cast<uint32_t>(c.status);
}

}  // namespace
