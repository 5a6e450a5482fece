#include "controlpanel/taskbar.h"

#include <windows.h>

#include <algorithm>

#include "base/text.h"
#include "controlpanel/DllVersion.h"
#include "taskbar_state.h"

namespace {

constexpr int kAttempts = 20;
constexpr DWORD kRetryMs = 100;

// The icon record (wide layout), its size for the shell and the state.
NOTIFYICONDATAW nid{};
bool bVersionKnown = false;
DWORD iRecordSize = 0;
int iShellVersion = 0;
bool bIconAdded = false;

void DetermineShellVersion() {
    if (bVersionKnown) return;
    try {
        iShellVersion = GetDllVersion(L"shell32.dll");
        if (iShellVersion == 600)
            iRecordSize = NOTIFYICONDATAW_V3_SIZE;
        else if (iShellVersion < 500)
            iRecordSize = NOTIFYICONDATAW_V1_SIZE;
        else
            iRecordSize = NOTIFYICONDATAW_V2_SIZE;
    } catch (const EDllVersion&) {
        iRecordSize = NOTIFYICONDATAW_V1_SIZE;
        iShellVersion = 400;
    }
    bVersionKnown = true;
}

// Copies at most max characters and the terminator into a field.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::wstring& text, size_t max) {
    const std::u16string s = base::to_u16(text);
    size_t n = std::min({s.size(), max, N - 1});
    // A cut never splits a surrogate pair.
    if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] < 0xDC00) --n;
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy_n(s.begin(), n, field);
}

}  // namespace

DWORD taskbar_state::RecordSize() { return iRecordSize; }
int taskbar_state::ShellVersion() { return iShellVersion; }

BOOL TrayIconAdd(HICON Icon, HWND Wnd, UINT CallbackMsg, const std::wstring& Tip) {
    DetermineShellVersion();
    if (bIconAdded) return TRUE;
    nid = NOTIFYICONDATAW{};
    nid.cbSize = iRecordSize;
    nid.hWnd = Wnd;
    nid.uID = 0;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = CallbackMsg;
    nid.hIcon = Icon;
    CopyField(nid.szTip, Tip, 127);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (Shell_NotifyIconW(NIM_ADD, &nid)) {
            bIconAdded = true;
            break;
        }
        if (attempt < kAttempts) Sleep(kRetryMs);
    }
    return bIconAdded ? TRUE : FALSE;
}

BOOL TrayIconBalloon(const std::wstring& Title, const std::wstring& Text, DWORD InfoFlags, UINT TimeoutMs) {
    DetermineShellVersion();
    if (!bIconAdded || iShellVersion < 500) return FALSE;
    CopyField(nid.szInfo, Text, 255);
    CopyField(nid.szInfoTitle, Title, 63);
    nid.uTimeout = TimeoutMs;
    nid.dwInfoFlags = InfoFlags;
    nid.uFlags |= NIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &nid) ? TRUE : FALSE;
}

BOOL TrayIconRemove() {
    DetermineShellVersion();
    for (int attempt = 0; bIconAdded && attempt < kAttempts; ++attempt) {
        if (Shell_NotifyIconW(NIM_DELETE, &nid))
            bIconAdded = false;
        else if (attempt + 1 < kAttempts)
            Sleep(kRetryMs);
    }
    return bIconAdded ? FALSE : TRUE;
}
