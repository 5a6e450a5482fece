// Tools: the small routines the three user-mode programs share: system
// folder, number parsing, Windows version code, privileges and shutdown,
// handle test, the system-error exception and the last error's text.
// The worker thread TDvThread and the time-out thread TTimeOut are in
// DvThread.h (included here); CollectControls, which works on widgets, is in
// CollectControls.h.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "shared/DvThread.h"
#include "shared/Exception.h"

// A Windows error with the system's text for it.
class ESystem : public Exception {
public:
    // Message = FirstText + the system's text for ErrorCode.
    ESystem(const std::wstring& FirstText, DWORD ErrorCode);
    // ErrorCode = the thread's last error; Message = FirstText + CR LF +
    // the system's text.
    explicit ESystem(const std::wstring& FirstText);
    const DWORD Error;
};

// The system's text for a Windows error code, without its trailing CR LF;
// "Unknown error <code> (0x<code>)." for a code the system has no text for.
std::wstring SysErrorText(DWORD ErrorCode);
// The text of the calling thread's last error (SysErrorText(GetLastError())).
std::wstring GetLastErrorText();

// True when HKEY_LOCAL_MACHINE\SYSTEM opens with full access.
bool IsAdmin();
// The Windows system folder; raises Exception "Could not retrieve Windows
// System Folder" when it cannot be had.
std::wstring GetWindowsSystemFolder();
// See the implementation for the parsing rules; raises EConvertError
// "StringToValue: Conversion Error at Position %d".
double StringToValue(const std::wstring& S);

// The Windows version code (1 95, 2 98, 3 Me, 4 NT 4, 5 2000, 6 XP,
// 7 Server 2003, 8 Vista, 9 Server 2008, 10 Server 2008 R2, 11 7,
// 12 Server 2012, 13 8, 14 Server 2012 R2, 15 8.1, 16 10, 17 11, 0 any
// other major version). Build is always stored; Code only when the version
// is known (a major version 4, 5 or 6 with an unknown minor version leaves
// it as it was). false when the version could not be queried.
bool GetWinVersion(int& Code, DWORD& Build);
bool GetWinVersion(int& Code);

// Enables or disables one privilege of the process token; false when the
// token cannot be opened, the privilege is unknown, the adjustment fails or
// the token does not hold the privilege.
bool SetPrivilege(const std::wstring& Privilege, bool Enable);
// Enables "SeShutdownPrivilege", then ends Windows with the flags; false
// when the privilege was not granted or Windows refused.
bool ExitWindowsWithPrivilege(UINT Flags);
// A forced reboot: ExitWindowsWithPrivilege(EWX_FORCE | EWX_REBOOT).
bool Reboot();

// False for 0 and for INVALID_HANDLE_VALUE.
bool IsValidHandle(HANDLE H);
// Every diagnostic text of the programs ends here, discarded.
void DebugText(const std::wstring& Text);
// Raises ESystem(FirstText) with the last Windows error when Condition holds.
void CheckSys(bool Condition, const std::wstring& FirstText);
