// Shutdown and reboot requests: checked as Windows checks them, then
// recorded and reported, never carried out.
//
// Each request is kept in the process's list (shutdown_requests()) and, when
// the machine root exists, appended as one line to
// <root>/logs/shutdown-requests.txt, which simhost prints and
// read_shutdown_log() returns. A line reads
//   ExitWindowsEx flags=0x00000006 reason=0x00040002
//   InitiateSystemShutdownExW reboot=1 force=0 timeout=30 reason=0x00000000 message="..."
// (the message in UTF-8, quotes and backslashes escaped with a backslash).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/types.h"

constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

namespace win32 {

struct ShutdownRequest {
    enum class Kind { exit_windows, initiate_shutdown } kind = Kind::exit_windows;
    UINT flags = 0;       // ExitWindowsEx
    DWORD reason = 0;
    bool reboot = false;  // InitiateSystemShutdownExW
    bool force = false;
    DWORD timeout_s = 0;
    std::u16string message;

    // The request's log line.
    std::string line() const;
};

// The requests this process made, oldest first.
std::vector<ShutdownRequest> shutdown_requests();
void clear_shutdown_requests();
// The lines every process of the machine wrote, oldest first.
std::vector<std::string> read_shutdown_log(const std::filesystem::path& machine_root);

}  // namespace win32

// EWX_LOGOFF needs nothing; the other actions need SeShutdownPrivilege
// enabled in the process token (else FALSE with ERROR_PRIVILEGE_NOT_HELD).
BOOL ExitWindowsEx(UINT uFlags, DWORD dwReason);
// The local machine only (lpMachineName null or empty; else
// ERROR_NOT_SUPPORTED); needs SeShutdownPrivilege enabled.
BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason);
