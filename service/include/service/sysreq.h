// sysreq: the system's per-process GDI and USER handle quotas.
//
// CheckSysResources raises a quota below its minimum (HKLM, REG_DWORD) and
// leaves a volatile marker key below the quota's key until the next boot;
// it answers false (a restart is needed) when it raised one now or a marker
// of an earlier raise is still there. A raised value is kept only together
// with its marker: when the marker cannot be made the value is put back,
// so a later start never takes a raise that is not in effect as done.
// Registry failures raise Exception with "SYSREQ: ERROR opening/reading/
// writing "<key path>".".
#pragma once

#include <string>

#include <windows.h>
#include "service/svcGLOB.h"

struct TQuotaPatch {
    const wchar_t* Name;
    const wchar_t* KeyPath;  // below HKEY_LOCAL_MACHINE
    const wchar_t* ValueName;
    DWORD MinValue;
    const wchar_t* MarkerKey;
};

// The GDI record, then the USER record.
extern const TQuotaPatch QuotaPatches[2];

// A non-null sink replaces the unit's sink. True only when no value had to
// be raised and no marker exists.
bool CheckSysResources(TLogProc Sink);
bool CheckHandleQuota(const TQuotaPatch& Rec);
