// Processes of the simulated PC: real host child processes, the process
// environment, exit codes and job objects.
//
// CreateProcessW starts a host program. The program is lpApplicationName (a
// relative name from the current folder), or else the first token of
// lpCommandLine: a bare name is searched in the caller's program folder, the
// current folder, the system folder and the folders of PATH, as given and
// without an ".exe" ending. A Windows path ("C:\...") names its host file
// (win32/folders.h); any other name is a host path ("\" read as "/"). The child's argument vector is lpCommandLine split by
// the platform's rules (blanks separate, double quotes group, backslashes
// escape quotes), or the program alone without one. Its environment is the
// caller's (below) or lpEnvironment; its standard handles are the three
// handles of STARTF_USESTDHANDLES when they are inheritable pipe ends and
// bInheritHandles is set (else the null device), without that flag the
// caller's own ones (the null device for a new console). No other
// descriptor reaches the child. CREATE_NEW_CONSOLE, CREATE_NEW_PROCESS_GROUP,
// CREATE_NO_WINDOW and DETACHED_PROCESS make it the leader of a process group
// of its own (its children stay in it), which a job object ends as a whole.
// CREATE_SUSPENDED is not supported (ERROR_INVALID_PARAMETER).
//
// Exit codes are 32 bits: a child that ends through ExitProcess passes its
// code to the parent on a descriptor of its own; a host program that just
// exits gives its 8-bit status; one killed by a signal 0xC000013A
// (STATUS_CONTROL_C_EXIT), or the code of TerminateProcess.
//
// The environment: the host environment of the process, names compared
// without letter case, with the simulated PC's defaults where the host has
// no value: "SystemRoot" C:\Windows and "ComSpec" the command interpreter
// of tools/ (the build names it).
#pragma once

#include "win32/handle.h"
#include "win32/wait.h"

constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;

constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
constexpr ACCESS_MASK PROCESS_DUP_HANDLE = 0x0040;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;
constexpr ACCESS_MASK JOB_OBJECT_ALL_ACCESS = 0x001F003F;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(void*) != 8 || sizeof(STARTUPINFOW) == 104);

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Job objects: only the extended limit information with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE is honoured.
enum JOBOBJECTINFOCLASS { JobObjectBasicLimitInformation = 2, JobObjectExtendedLimitInformation = 9 };
constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};
struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};
struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};
static_assert(sizeof(void*) != 8 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// Ends the process (not its children) with uExitCode; ERROR_ACCESS_DENIED
// once it has ended.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// The id of the process of a handle from CreateProcessW or OpenProcess;
// 0 with ERROR_INVALID_HANDLE for another handle.
DWORD GetProcessId(HANDLE Process);
// Flushes the C streams and ends the calling process with the 32-bit code.
[[noreturn]] void ExitProcess(UINT uExitCode);

// The standard size protocol: the length without the terminator when it
// fits into nSize characters, else the size needed with it; 0 with
// ERROR_ENVVAR_NOT_FOUND for a missing variable.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// lpValue nullptr removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// Unnamed only (ERROR_NOT_SUPPORTED for a name).
HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName);
BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass, LPVOID lpJobObjectInformation,
                             DWORD cbJobObjectInformationLength);
BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);
// Ends every process of the job (a process group leader with its group).
BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode);
