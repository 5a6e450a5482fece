#include "win32/handle.h"

#include <mutex>
#include <unordered_map>

#include "win32/thread.h"

namespace win32 {
namespace {

struct Entry {
    std::shared_ptr<Object> object;
    ACCESS_MASK granted;
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, Entry> entries;
    std::unordered_map<const Object*, size_t> handle_counts;
    uintptr_t next = 0x40000000;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // outlives static destructors
    return *t;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

thread_local DWORD t_last_error = ERROR_SUCCESS;

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted) {
    auto& t = table();
    std::lock_guard g(t.lock);
    const uintptr_t h = t.next;
    t.next += 4;
    ++t.handle_counts[object.get()];
    t.entries.emplace(h, Entry{std::move(object), granted});
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted) {
    if (handle == kCurrentThread) {
        if (granted) *granted = THREAD_ALL_ACCESS;
        return current_thread_object();
    }
    auto& t = table();
    std::lock_guard g(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) return nullptr;
    if (granted) *granted = it->second.granted;
    return it->second.object;
}

bool close_handle(HANDLE handle) {
    std::shared_ptr<Object> last;  // released outside the table lock
    {
        auto& t = table();
        std::lock_guard g(t.lock);
        auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.entries.end()) return false;
        std::shared_ptr<Object> obj = std::move(it->second.object);
        t.entries.erase(it);
        auto c = t.handle_counts.find(obj.get());
        if (--c->second == 0) {
            t.handle_counts.erase(c);
            last = std::move(obj);
        }
    }
    if (last) last->on_last_handle_closed();
    return true;
}

size_t open_handle_count() {
    auto& t = table();
    std::lock_guard g(t.lock);
    return t.entries.size();
}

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
    if (hSourceProcessHandle != win32::kCurrentProcess || hTargetProcessHandle != win32::kCurrentProcess) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (dwOptions & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ACCESS_MASK granted = 0;
    std::shared_ptr<win32::Object> obj = win32::lookup_handle(hSourceHandle, &granted);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) win32::close_handle(hSourceHandle);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle)
        *lpTargetHandle =
            win32::insert_handle(std::move(obj), (dwOptions & DUPLICATE_SAME_ACCESS) ? granted : dwDesiredAccess);
    return TRUE;
}

DWORD GetLastError() { return win32::t_last_error; }
void SetLastError(DWORD dwErrCode) { win32::t_last_error = dwErrCode; }
