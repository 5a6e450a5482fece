// Sessions of the simulated PC and their notifications.
//
// The machine has one console session with the machine description's user
// ([user] name, win32/security.h) logged on from boot (sessions::boot, which
// simhost calls). The machine side changes it (simctl, tests):
//   logoff   the user's session ends: WTS_SESSION_LOGOFF and
//            WTS_CONSOLE_DISCONNECT for it, then its programs are ended
//            (processes::end_session) and the user host drops the
//            session's tables (win32/userhost.h); a new console session without a
//            user follows (WTS_CONSOLE_CONNECT with its new id)
//   logon    the user logs on at the console session: WTS_SESSION_LOGON;
//            the session keeps the time (boot() logs the user on at boot)
//   lock     WTS_SESSION_LOCK; unlock WTS_SESSION_UNLOCK
// The state lives in a volatile part of the machine registry that programs
// cannot reach through HKEY_LOCAL_MACHINE, so every process of the machine
// sees one state, and a boot clears it.
//
// A window registered with WTSRegisterSessionNotification gets each later
// event as WM_WTSSESSION_CHANGE (wParam the event code, lParam the session
// id) posted to its thread, in the order the machine had them; a watcher
// thread of the process (started with the first registration) delivers
// them, also the ones another process caused.
#pragma once

#include <optional>
#include <string>

#include "base/types.h"
#include "win32/message.h"
#include "win32/process.h"

constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;

constexpr WPARAM WTS_CONSOLE_CONNECT = 0x1;
constexpr WPARAM WTS_CONSOLE_DISCONNECT = 0x2;
constexpr WPARAM WTS_REMOTE_CONNECT = 0x3;
constexpr WPARAM WTS_REMOTE_DISCONNECT = 0x4;
constexpr WPARAM WTS_SESSION_LOGON = 0x5;
constexpr WPARAM WTS_SESSION_LOGOFF = 0x6;
constexpr WPARAM WTS_SESSION_LOCK = 0x7;
constexpr WPARAM WTS_SESSION_UNLOCK = 0x8;

constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// 0xFFFFFFFF when there is no console session.
DWORD WTSGetActiveConsoleSessionId();
// A primary token of the user logged on in the session. Checked in turn: a
// null phToken (ERROR_INVALID_PARAMETER), no such session
// (ERROR_FILE_NOT_FOUND), nobody logged on (ERROR_NO_TOKEN), a caller that
// is not LocalSystem with SeTcbPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD).
BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
// hWnd must be a window of the calling process (ERROR_INVALID_WINDOW_HANDLE).
BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WTSUnRegisterSessionNotification(HWND hWnd);

// CreateProcessW (win32/process.h) with the process placed in the token's
// session: a token of WTSQueryUserToken, or the process token (the
// caller's own session). ERROR_INVALID_HANDLE for another handle.
BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                          LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                          BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                          LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                          LPPROCESS_INFORMATION lpProcessInformation);

// The start-up information the process was given (the defaults: cb set,
// everything else empty).
void GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo);

namespace win32::sessions {

inline constexpr DWORD kNoSession = 0xFFFFFFFFu;

struct Session {
    DWORD id = 0;
    std::u16string user;  // empty: nobody logged on
    bool locked = false;
    int64_t logon_ns = 0;  // machine uptime at the user's logon (0 without a user)
};

// A fresh boot's state: console session 1 with the described user.
void boot();
// The console session; none before boot().
std::optional<Session> console();
std::optional<Session> find(DWORD id);
// false (and nothing happens) when the step does not apply: logoff or lock
// without a user, logon with one, lock when locked, unlock when not.
bool logoff();
bool logon();
bool lock();
bool unlock();

}  // namespace win32::sessions
