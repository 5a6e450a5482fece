#include <algorithm>
#include <cstring>
#include <string>

#include "base/winerror.h"
#include "win32/builtin_module.h"
#include "win32/handle.h"
#include "win32/shellapi.h"
#include "win32/userhost.h"

namespace {

bool at_least(const win32::ShellVersion& v, DWORD major, DWORD minor, DWORD build = 0) {
    if (v.major != major) return v.major > major;
    if (v.minor != minor) return v.minor > minor;
    return v.build >= build;
}

// The record layouts this shell takes.
bool size_accepted(const win32::ShellVersion& v, DWORD size) {
    if (size == NOTIFYICONDATAW_V1_SIZE) return true;
    if (size == NOTIFYICONDATAW_V2_SIZE) return at_least(v, 5, 0);
    if (size == NOTIFYICONDATAW_V3_SIZE) return at_least(v, 6, 0);
    if (size == sizeof(NOTIFYICONDATAW)) return at_least(v, 6, 0, 6000);
    return false;
}

// A text field up to its terminator, at most its size less one.
std::u16string field(const WCHAR* f, size_t chars) {
    const WCHAR* end = std::find(f, f + chars - 1, u'\0');
    return std::u16string(f, end);
}

HRESULT shell_dll_get_version(DLLVERSIONINFO* pdvi) {
    if (!pdvi || (pdvi->cbSize != sizeof(DLLVERSIONINFO) && pdvi->cbSize != sizeof(DLLVERSIONINFO2))) return E_INVALIDARG;
    const win32::ShellVersion v = win32::shell_version();
    pdvi->dwMajorVersion = v.major;
    pdvi->dwMinorVersion = v.minor;
    pdvi->dwBuildNumber = v.build;
    pdvi->dwPlatformID = DLLVER_PLATFORM_NT;
    if (pdvi->cbSize == sizeof(DLLVERSIONINFO2)) {
        auto* v2 = reinterpret_cast<DLLVERSIONINFO2*>(pdvi);
        v2->dwFlags = 0;
        v2->ullVersion = (ULONGLONG{v.major & 0xFFFF} << 48) | (ULONGLONG{v.minor & 0xFFFF} << 32) |
                         (ULONGLONG{v.build & 0xFFFF} << 16);
    }
    return S_OK;
}

// DllGetVersion came with shell 4.71; the shells before it do not export it.
FARPROC shell32_export(const char* name) {
    if (name && std::strcmp(name, "DllGetVersion") == 0 && at_least(win32::shell_version(), 4, 71)) {
        DLLGETVERSIONPROC p = shell_dll_get_version;
        return reinterpret_cast<FARPROC>(p);
    }
    return nullptr;
}

const win32::BuiltinModule kShell32{u"shell32.dll", shell32_export};

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool same_name(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return lower(x) == lower(y);
           });
}

}  // namespace

namespace win32 {

const BuiltinModule* builtin_module(std::u16string_view name) {
    const size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
    const std::u16string_view full = kShell32.file_name;
    if (same_name(name, full) || same_name(name, full.substr(0, full.size() - 4))) return &kShell32;
    return nullptr;
}

}  // namespace win32

BOOL Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    if (!lpData || dwMessage > NIM_SETVERSION || dwMessage == NIM_SETFOCUS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const win32::ShellVersion version = win32::shell_version();
    const DWORD size = lpData->cbSize;
    if (!size_accepted(version, size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool v1 = size == NOTIFYICONDATAW_V1_SIZE;
    if (dwMessage == NIM_SETVERSION && (v1 || !at_least(version, 5, 0))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::IconRecord r;
    r.hwnd = lpData->hWnd;
    r.id = lpData->uID;
    r.flags = lpData->uFlags & (v1 ? (NIF_MESSAGE | NIF_ICON | NIF_TIP) : ~0u);
    if (!at_least(version, 5, 0)) r.flags &= ~(NIF_INFO | NIF_STATE);
    r.callback_message = lpData->uCallbackMessage;
    r.icon = reinterpret_cast<uint64_t>(lpData->hIcon);
    if (r.flags & NIF_TIP) r.tip = field(lpData->szTip, v1 ? 64 : 128);
    if (!v1) {
        r.state = lpData->dwState;
        r.state_mask = lpData->dwStateMask;
        r.timeout_or_version = lpData->uTimeout;
        if (r.flags & NIF_INFO) {
            r.info = field(lpData->szInfo, 256);
            r.info_title = field(lpData->szInfoTitle, 64);
            r.info_flags = lpData->dwInfoFlags;
        }
    }
    const DWORD e = win32::user_host()->notify_icon(dwMessage, r);
    if (e) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}
