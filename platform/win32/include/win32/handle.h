// User-mode kernel-object handles: one handle table per process.
//
// Every object a user-mode HANDLE can name (events, mutexes, threads,
// processes, pipes, device files, tokens) derives from win32::Object. A
// handle holds one shared reference; a caller that looked a handle up holds
// its own reference for as long as it uses the object, so CloseHandle on
// another thread never frees an object in use.
//
// Handle values are multiples of 4 from 0x40000000 up, never reused while
// the process lives, and so never equal to a kernel stand-in handle (those
// count from 0x1000) nor to the pseudo handles GetCurrentProcess() (-1) and
// GetCurrentThread() (-2).
//
// Adding an object kind (pipes, processes, device files, ...):
//   class Pipe : public win32::Object {          // or win32::Waitable, see wait.h
//       const char* type_name() const override { return "Pipe"; }
//       void on_last_handle_closed() override;    // e.g. break the other end
//   };
//   HANDLE h = win32::insert_handle(std::make_shared<Pipe>(...), GENERIC_READ);
//   auto p = win32::lookup_handle_as<Pipe>(h);    // nullptr: ERROR_INVALID_HANDLE
// CloseHandle and DuplicateHandle then work on it without further code.
#pragma once

#include <memory>

#include "base/handle_table.h"
#include "base/types.h"
#include "base/winerror.h"

namespace win32 {

// User-mode objects: type name "Event", "Mutex", "Thread", ...
using Object = base::HandleObject;

// Inserts a handle for the object; the handle holds a reference.
HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted = GENERIC_ALL);

// Looks a handle up; nullptr for an unknown handle. GetCurrentThread()
// resolves to the calling thread's object; GetCurrentProcess() to nothing
// here (a wait resolves it to this process, which never ends while it waits).
std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted = nullptr);

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle, ACCESS_MASK* granted = nullptr) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle, granted));
}

// Removes the handle; false for an unknown one.
bool close_handle(HANDLE handle);

// Number of open handles (leak checks in tests).
size_t open_handle_count();

// True for the two pseudo handles.
bool is_pseudo_handle(HANDLE handle);

}  // namespace win32

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Pseudo handles of the calling process and thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();

// Closes a handle. A pseudo handle closes as a no-op (TRUE); an unknown
// handle fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE hObject);

// From the calling process (another source process gives
// ERROR_NOT_SUPPORTED). The pseudo handle of the current thread duplicates
// into a real thread handle. DUPLICATE_SAME_ACCESS keeps the source's
// access; DUPLICATE_CLOSE_SOURCE closes the source even when the
// duplication fails (as Windows does).
// Into another process (a process handle with PROCESS_DUP_HANDLE, else
// ERROR_ACCESS_DENIED): device files only (others: ERROR_NOT_SUPPORTED),
// through simhost, whose process connection the target must have made
// (ERROR_ACCESS_DENIED for one that has none or is ending); *lpTargetHandle
// is the value of the new handle in the target, which learns it as on
// Windows: from the caller, by a way of their own.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// The calling thread's last error.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
