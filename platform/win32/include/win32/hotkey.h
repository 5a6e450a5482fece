// Global hotkeys of the user's session.
//
// A combination (modifiers without MOD_NOREPEAT, and the virtual key) is
// registered once in the whole session: a second registration of it, from
// any process, fails with ERROR_HOTKEY_ALREADY_REGISTERED. A press of the
// combination posts WM_HOTKEY to the registering window (hWnd nullptr: to
// the registering thread) with wParam the id and lParam
// MAKELPARAM(modifiers, vk). A window that is destroyed loses its
// registrations; a process that ends loses all of its own.
//
// The table lives with the machine (win32/userhost.h): simhost keeps it for
// every process of the session; an in-process machine keeps it for its
// own process.
#pragma once

#include "base/types.h"
#include "base/winerror.h"
#include "win32/message.h"

constexpr UINT WM_HOTKEY = 0x0312;

constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
constexpr UINT MOD_NOREPEAT = 0x4000;

constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
constexpr DWORD ERROR_HOTKEY_NOT_REGISTERED = 1419;

// hWnd must be a window of the calling thread (ERROR_WINDOW_OF_OTHER_THREAD;
// ERROR_INVALID_WINDOW_HANDLE for no window); modifiers other than the five
// above fail with ERROR_INVALID_FLAGS, a vk outside 1..254 with
// ERROR_INVALID_PARAMETER. A second registration of one (hWnd, id) is kept
// beside the first.
BOOL RegisterHotKey(HWND hWnd, int id, UINT fsModifiers, UINT vk);
// The oldest registration of (hWnd, id): ERROR_HOTKEY_NOT_REGISTERED for none.
BOOL UnregisterHotKey(HWND hWnd, int id);

inline constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
inline constexpr WORD LOWORD(ULONG_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
inline constexpr WORD HIWORD(ULONG_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
