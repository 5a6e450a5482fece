// The translation of NTSTATUS values into Win32 error codes that user mode
// sees through GetLastError (the one place it is made).
//
// The codes a driver hands back through its NTSTATUS arrive as they do on
// Windows: STATUS_INVALID_HANDLE 6, STATUS_CONFLICTING_ADDRESSES 487,
// STATUS_DEVICE_ALREADY_ATTACHED 2404, STATUS_NOT_IMPLEMENTED 1,
// STATUS_UNSUCCESSFUL 31, ... Success codes give 0; an NTSTATUS that wraps
// a Win32 code (FACILITY_WIN32, 0xC007xxxx/0x8007xxxx) gives that code; a
// status without a translation gives ERROR_MR_MID_NOT_FOUND (317), as on
// Windows.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"

ULONG RtlNtStatusToDosError(NTSTATUS Status);
