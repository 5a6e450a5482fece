// The shell of the user's session: the notification area and the shell
// module's version.
//
// Shell_NotifyIconW puts icons into the notification area of the caller's
// session. The shell checks cbSize as its version does (see
// Shell_NotifyIconW); while the session's shell is not running (restarted
// from outside, win32/userhost.h) every call fails, and a restart loses
// the icons, as the taskbar's restart does. The icon's window gets the
// callback message (wParam the icon's id, lParam the mouse message, or with
// NOTIFYICON_VERSION_4 the message in the low word and the id in the high
// word) for each click on the icon.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "win32/message.h"

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;
constexpr DWORD NIM_SETFOCUS = 0x00000003;
constexpr DWORD NIM_SETVERSION = 0x00000004;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;
constexpr UINT NIF_STATE = 0x00000008;
constexpr UINT NIF_INFO = 0x00000010;
constexpr UINT NIF_GUID = 0x00000020;
constexpr UINT NIF_REALTIME = 0x00000040;
constexpr UINT NIF_SHOWTIP = 0x00000080;

constexpr DWORD NIS_HIDDEN = 0x00000001;
constexpr DWORD NIS_SHAREDICON = 0x00000002;

constexpr DWORD NIIF_NONE = 0x00000000;
constexpr DWORD NIIF_INFO = 0x00000001;
constexpr DWORD NIIF_WARNING = 0x00000002;
constexpr DWORD NIIF_ERROR = 0x00000003;
constexpr DWORD NIIF_USER = 0x00000004;
constexpr DWORD NIIF_ICON_MASK = 0x0000000F;
constexpr DWORD NIIF_NOSOUND = 0x00000010;
constexpr DWORD NIIF_LARGE_ICON = 0x00000020;
constexpr DWORD NIIF_RESPECT_QUIET_TIME = 0x00000080;

constexpr UINT NOTIFYICON_VERSION = 3;
constexpr UINT NOTIFYICON_VERSION_4 = 4;

// Callback messages of the icons.
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT NIN_SELECT = WM_USER + 0;
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];  // 64 in the layout before shell 5.0
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// The sizes of the record's layouts in this (64-bit) build: before shell
// 5.0 (up to a 64-character tip), 5.0 (the balloon fields), 6.0 (guidItem)
// and 6.0.6 on (hBalloonIcon, the whole record).
constexpr DWORD NOTIFYICONDATAW_V1_SIZE = offsetof(NOTIFYICONDATAW, szTip) + 64 * sizeof(WCHAR);
constexpr DWORD NOTIFYICONDATAW_V2_SIZE = offsetof(NOTIFYICONDATAW, guidItem);
constexpr DWORD NOTIFYICONDATAW_V3_SIZE = offsetof(NOTIFYICONDATAW, hBalloonIcon);
static_assert(sizeof(void*) != 8 || NOTIFYICONDATAW_V1_SIZE == 168);
static_assert(sizeof(void*) != 8 || NOTIFYICONDATAW_V2_SIZE == 952);
static_assert(sizeof(void*) != 8 || NOTIFYICONDATAW_V3_SIZE == 968);
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, hWnd) == sizeof(void*) && offsetof(NOTIFYICONDATAW, dwState) == NOTIFYICONDATAW_V1_SIZE + 128);

// The sizes the shell takes: before 5.0 the first layout only; 5.x also
// the second; 6.0 before build 6000 also the third; later every layout.
// uFlags' parts that a record's layout lacks are left alone (NIF_INFO and
// NIF_STATE in the first, NIF_GUID before the third). NIM_ADD of an icon
// (hWnd, uID) that stands fails; NIM_MODIFY, NIM_DELETE and NIM_SETVERSION
// of one that does not, too. A tip or balloon text is taken up to its
// terminator within its field (cut to the field's size less one). Balloons
// need shell 5.0 and a record of the second layout or later.
BOOL Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

// DllGetVersion of a shell module (shell32.dll's is built in: LoadLibraryW
// of "shell32.dll", then GetProcAddress "DllGetVersion"; shells before 4.71
// do not export it).
struct DLLVERSIONINFO {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);

struct DLLVERSIONINFO2 {
    DLLVERSIONINFO info1;
    DWORD dwFlags;
    ULONGLONG ullVersion;  // major, minor, build, QFE: 16 bits each, from the top
};
static_assert(sizeof(DLLVERSIONINFO2) == 32 && offsetof(DLLVERSIONINFO2, ullVersion) == 24);

constexpr DWORD DLLVER_PLATFORM_WINDOWS = 0x00000001;
constexpr DWORD DLLVER_PLATFORM_NT = 0x00000002;

// S_OK, or E_INVALIDARG for a null record or a cbSize of neither record.
using DLLGETVERSIONPROC = HRESULT (*)(DLLVERSIONINFO* pdvi);
