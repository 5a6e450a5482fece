#include "win32/hotkey.h"

#include "win32/handle.h"
#include "win32/thread.h"
#include "win32/userhost.h"

namespace {

BOOL result(DWORD error) {
    if (!error) return TRUE;
    SetLastError(error);
    return FALSE;
}

// The calling thread's window (or none): 0, else the error.
DWORD own_window(HWND hWnd) {
    if (!hWnd) return 0;
    const DWORD thread = GetWindowThreadProcessId(hWnd, nullptr);
    if (!thread) return ERROR_INVALID_WINDOW_HANDLE;
    return thread == GetCurrentThreadId() ? 0 : ERROR_WINDOW_OF_OTHER_THREAD;
}

}  // namespace

BOOL RegisterHotKey(HWND hWnd, int id, UINT fsModifiers, UINT vk) {
    if (DWORD e = own_window(hWnd)) return result(e);
    return result(win32::user_host()->register_hotkey(hWnd, GetCurrentThreadId(), id, fsModifiers, vk));
}

BOOL UnregisterHotKey(HWND hWnd, int id) {
    if (hWnd && !IsWindow(hWnd)) return result(ERROR_INVALID_WINDOW_HANDLE);
    return result(win32::user_host()->unregister_hotkey(hWnd, GetCurrentThreadId(), id));
}
