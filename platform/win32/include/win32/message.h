// Thread message queues and windows.
//
// A thread gets its queue on its first PeekMessageW, GetMessageW,
// SendMessageW or CreateWindowExW (as Windows makes one on a thread's first
// USER call); the queue goes when the thread ends, and with it the thread's
// windows. PostThreadMessageW to a thread without a queue fails with
// ERROR_INVALID_THREAD_ID.
//
// A window belongs to the thread that created it and runs its class's window
// procedure (RegisterClassExW) on that thread: DispatchMessageW calls it for
// a posted message, SendMessageW calls it directly on the owner's thread and
// otherwise hands the message to the owner, which runs it in its next
// PeekMessageW or GetMessageW (or while it waits in its own SendMessageW),
// the sender waiting for the result. A window of a class nobody registered
// runs DefWindowProcW: such hidden windows serve as targets of PostMessageW
// and of session notifications (win32/wts.h). Nothing is ever painted.
//
// Windows of other processes: in a process that reaches a simhost, every
// top-level window (hidden ones too) is also in the machine's window table
// (win32/window_link.h) with the handle the table gave it, unique in the
// machine, its class name, text and visibility; child windows stay the
// process's own. FindWindowW searches the table over the caller's Windows
// session, then the process's own windows; GetClassNameW, GetWindowTextW,
// IsWindow, IsWindowVisible and GetWindowThreadProcessId read another
// process's window from the table (its text as its owner last set it, no
// WM_GETTEXT). PostMessageW to another process's window travels through
// the host and reaches the window's thread behind every message the same
// thread posted to it before; wParam and lParam arrive as the numbers
// posted (a pointer is the receiver's number, never memory of the sender).
// SendMessageW and SendMessageTimeoutW to another process's window carry
// the message the same way and wait for the window procedure's result.
// The system messages whose lParam is a pointer (WM_SETTEXT, WM_GETTEXT,
// WM_CREATE, WM_NCCREATE) never cross: a post fails with
// ERROR_MESSAGE_SYNC_ONLY, a send with ERROR_NOT_SUPPORTED (nothing is
// marshalled), and one that arrives from the host anyway is dropped.
// While it waits the sending thread runs nothing else: a window procedure
// that sends back to a window of the waiting thread (whichever process it
// is in) waits in turn, so such a pair ends only through a time-out
// (SendMessageTimeoutW). A process without a simhost keeps its windows to
// itself.
//
// A Qt event loop on a thread takes its messages through the wake hook
// (ui/message_loop.h joins the two): set_message_wake(fn) makes every post,
// send and quit to the calling thread's queue call fn (on the posting
// thread, outside the queue's lock); fn queues a call into the Qt loop that
// drains the queue with PeekMessageW(PM_REMOVE) and DispatchMessageW. So a
// message posted from any thread reaches the loop in post order, on the
// loop's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/process.h"

using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using HMENU = void*;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using WNDPROC = LRESULT (*)(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

struct WNDCLASSEXW {
    UINT cbSize;  // sizeof(WNDCLASSEXW)
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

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
using PDWORD_PTR = DWORD_PTR*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// SW_HIDE and SW_SHOWNORMAL: win32/process.h.
constexpr WORD SW_SHOW = 5;

constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CHILD = 0x40000000;

// lParam of WM_QUERYENDSESSION and WM_ENDSESSION.
constexpr LPARAM ENDSESSION_CLOSEAPP = 0x00000001;
constexpr LPARAM ENDSESSION_CRITICAL = 0x40000000;
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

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

// Classes belong to the process; names compare without case. A second
// class of a name fails with ERROR_CLASS_ALREADY_EXISTS, a cbSize other
// than sizeof(WNDCLASSEXW), no procedure or no name with
// ERROR_INVALID_PARAMETER. The atom stands for the name wherever a class
// name is asked (MAKEINTATOM).
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
// ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window of
// the class stands.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
inline LPCWSTR MAKEINTATOM(ATOM atom) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)); }

// A window of the calling thread. The procedure gets WM_NCCREATE (FALSE
// fails the creation) and WM_CREATE (-1 destroys the window and fails it)
// with a CREATESTRUCTW before the call returns. hWndParent, when given,
// makes a child window (no top-level one: FindWindowW does not see it).
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread destroys a window (ERROR_ACCESS_DENIED otherwise).
// WM_DESTROY goes to the window and then to its children, WM_NCDESTROY to
// the children and last to the window; then the handle is gone.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// A window takes input while it is enabled (every window starts so).
// EnableWindow returns nonzero when the window was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL IsWindowEnabled(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
// SW_HIDE hides the window, any other command shows it; nonzero when it
// was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// The owning thread's id (0 for no window) and its process id.
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// WM_CLOSE: DestroyWindow. WM_QUERYENDSESSION: TRUE. WM_NCCREATE: TRUE.
// WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH: the window's text. Others: 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Runs the procedure of lpMsg->hwnd, a window of the calling thread, and
// returns its result; 0 for a thread message or a window that is gone.
LRESULT DispatchMessageW(const MSG* lpMsg);
// Runs the window's procedure on the window's thread (see above) and
// returns its result; 0 with ERROR_INVALID_WINDOW_HANDLE for no window, 0
// when the owner's thread ends before it ran the message.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// SendMessageW that waits at most uTimeout ms for the result (INFINITE: no
// limit): nonzero with *lpdwResult the result, else 0 with
// ERROR_TIMEOUT or ERROR_INVALID_WINDOW_HANDLE. The flags change nothing
// (no thread is ever taken for hung).
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);

// The newest top-level window (hidden ones too) whose class and text match
// without case; nullptr for either matches every window. nullptr when none.
// Searches the session's windows of every process (see above).
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// Copies the name, cut to nMaxCount - 1 characters, and its terminator;
// returns the characters copied (0 with an error for no window).
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
// The text through WM_GETTEXT (as for a window of the own process).
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);
// Sends WM_SETTEXT.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);

namespace win32 {

// The calling thread's wake hook (see above); an empty function removes it.
void set_message_wake(std::function<void()> wake);

// A top-level window as others see it: its registry entry, read without a
// message to its procedure.
struct WindowInfo {
    HWND hwnd = nullptr;
    DWORD thread = 0;
    DWORD process = 0;
    std::u16string class_name;
    std::u16string text;
    bool visible = false;
    bool enabled = false;
};
// The process's top-level windows, hidden ones too, oldest first.
std::vector<WindowInfo> top_level_windows();
// FindWindowW's search over the process's windows.
HWND find_window_in_process(LPCWSTR class_name, LPCWSTR window_name);

// Sends WM_QUERYENDSESSION(0, reason) to every top-level window of the
// process, then WM_ENDSESSION(ends, reason), where ends is TRUE when every
// window agreed or force is set. A window whose thread does not take a
// message within timeout_ms is passed over (it neither agrees nor refuses).
// Returns whether the session ends.
bool deliver_end_session(LPARAM reason, bool force, DWORD timeout_ms = 5000);

}  // namespace win32
