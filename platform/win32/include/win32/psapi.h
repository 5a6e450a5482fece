// The machine's process list.
//
// The processes of the simulated PC are the host processes that its
// machine side started: services (svc/, by simhost's service manager) and
// programs started in a session (CreateProcessAsUserW, win32/wts.h). Each
// is listed with its session and its image (the Windows path it was
// started by) in a volatile part of the machine registry, for every process
// to see; an entry goes once its host process has ended (its start time is
// kept, so a reused process id is never taken for it). A process that is
// not listed runs in session 0 (a program of the host itself).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/handle.h"

// The ids of the listed processes that still run.
BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
// A handle for a listed process, the calling one or another program of the
// host that runs (session 0, as ProcessIdToSessionId has it);
// ERROR_INVALID_PARAMETER for an id that names none.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// One module: the program image (needs PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ, else ERROR_ACCESS_DENIED).
BOOL EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded);
// The image path of the module (the program image for hModule nullptr);
// copies at most nSize - 1 characters and a terminator, and returns the
// characters copied.
DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// ERROR_INVALID_PARAMETER for an id that names no process.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

namespace win32::processes {

// Lists a started host process with its session and image.
void add(DWORD pid, DWORD session, std::u16string image);
// Lists the calling process (a service registers itself in session 0); it
// joined the session from outside the machine.
void add_self(DWORD session, std::u16string image);
// Which processes of a session end_session ends: all (a logoff), or only
// those the machine started, not the ones that listed themselves (the
// machine stopping: a program that started it is not its to end).
enum class Ending { all, started };
// Ends the listed processes of a session: each is asked to end (SIGTERM),
// and one still running after the grace time is killed. The calling
// process is spared. The number of processes it ended.
size_t end_session(DWORD session, std::chrono::milliseconds grace = std::chrono::milliseconds(3000),
                   Ending which = Ending::all);

}  // namespace win32::processes
