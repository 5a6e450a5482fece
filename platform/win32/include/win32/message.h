// Thread message queues and hidden windows.
//
// A thread gets its queue on its first PeekMessageW, GetMessageW or
// CreateWindowExW (as Windows makes one on a thread's first USER call); the
// queue goes when the thread ends. PostThreadMessageW to a thread without a
// queue fails with ERROR_INVALID_THREAD_ID. Windows here are hidden windows
// only: a handle that belongs to the thread that created it, a target for
// PostMessageW (which queues on that thread with the window in MSG::hwnd)
// and for session notifications (win32/wts.h). Nothing is ever painted or
// dispatched to a window procedure.
//
// A Qt event loop on a thread takes its posted messages through the wake
// hook: set_message_wake(fn) makes every post to the calling thread's queue
// call fn (on the posting thread, outside the queue's lock); fn queues a
// call into the Qt loop (QMetaObject::invokeMethod(obj, ..., Qt::QueuedConnection))
// that drains the queue with PeekMessageW(PM_REMOVE). So a message posted
// from any thread reaches the loop in post order, on the loop's thread.
#pragma once

#include <functional>

#include "base/types.h"

using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using HMENU = void*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// hWnd nullptr: the messages of the thread and of its windows; a window of
// the thread: that window's only; (HWND)-1: the thread's own only.
// wMsgFilterMin = wMsgFilterMax = 0 takes every message.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits for a message: FALSE for WM_QUIT, TRUE for any other, -1 for a
// window handle that is not the thread's.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// A hidden window owned by the calling thread; class and style are kept
// for nothing but are accepted as Windows accepts them.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread destroys a window (ERROR_ACCESS_DENIED otherwise).
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// A window takes input while it is enabled (every window starts so).
// EnableWindow returns nonzero when the window was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
// The owning thread's id (0 for no window) and its process id.
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

namespace win32 {

// The calling thread's wake hook (see above); an empty function removes it.
void set_message_wake(std::function<void()> wake);

}  // namespace win32
