#include "win32/handle.h"

#include "base/handle_table.h"

#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/thread.h"

namespace win32 {
namespace {

base::HandleTable<Object>& table() {
    // User handles start well above the kernel's; the table outlives static
    // destructors.
    static auto* t = new base::HandleTable<Object>(0x40000000);
    return *t;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

thread_local DWORD t_last_error = ERROR_SUCCESS;

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted) {
    return table().insert(std::move(object), granted);
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted) {
    if (handle == kCurrentThread) {
        if (granted) *granted = THREAD_ALL_ACCESS;
        return current_thread_object();
    }
    return table().lookup(handle, granted);
}

bool close_handle(HANDLE handle) { return table().close(handle); }

size_t open_handle_count() { return table().size(); }

bool is_pseudo_handle(HANDLE handle) { return handle == kCurrentProcess || handle == kCurrentThread; }

}  // namespace win32

HANDLE GetCurrentProcess() { return win32::kCurrentProcess; }
HANDLE GetCurrentThread() { return win32::kCurrentThread; }

BOOL CloseHandle(HANDLE hObject) {
    if (win32::is_pseudo_handle(hObject)) return TRUE;
    if (!win32::close_handle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    (void)bInheritHandle;  // no child inherits handles of this table
    if (hSourceProcessHandle != win32::kCurrentProcess) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (dwOptions & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool same_access = (dwOptions & DUPLICATE_SAME_ACCESS) != 0;
    // The source closes whatever the outcome.
    auto fail = [&](DWORD error) {
        if (dwOptions & DUPLICATE_CLOSE_SOURCE) win32::close_handle(hSourceHandle);
        SetLastError(error);
        return FALSE;
    };
    DWORD target = 0;  // another process's id; 0 for this one
    if (hTargetProcessHandle != win32::kCurrentProcess) {
        ACCESS_MASK rights = 0;
        if (!win32::lookup_handle(hTargetProcessHandle, &rights)) return fail(ERROR_INVALID_HANDLE);
        const DWORD pid = GetProcessId(hTargetProcessHandle);
        if (!pid) return fail(ERROR_INVALID_HANDLE);
        if (!(rights & (PROCESS_DUP_HANDLE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
        if (pid != GetCurrentProcessId()) target = pid;
    }
    ACCESS_MASK granted = 0;
    std::shared_ptr<win32::Object> obj = win32::lookup_handle(hSourceHandle, &granted);
    if (target) {
        if (!obj) return fail(ERROR_INVALID_HANDLE);
        auto file = std::dynamic_pointer_cast<win32::FileObject>(obj);
        HANDLE out = nullptr;
        const DWORD error =
            file ? file->duplicate_into(target, dwDesiredAccess, same_access, &out) : DWORD{ERROR_NOT_SUPPORTED};
        if (error) return fail(error);
        if (dwOptions & DUPLICATE_CLOSE_SOURCE) win32::close_handle(hSourceHandle);
        if (lpTargetHandle) *lpTargetHandle = out;
        return TRUE;
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) win32::close_handle(hSourceHandle);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle)
        *lpTargetHandle = win32::insert_handle(std::move(obj), same_access ? granted : dwDesiredAccess);
    return TRUE;
}

DWORD GetLastError() { return win32::t_last_error; }
void SetLastError(DWORD dwErrCode) { win32::t_last_error = dwErrCode; }
