#include "controlpanel/TrayIcon.h"

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}
std::map<HWND, std::wstring>& Icons() {
    static std::map<HWND, std::wstring> m;
    return m;
}

}  // namespace

bool TrayIconAdd(HWND Wnd, UINT, const wchar_t* Tip) {
    if (!Wnd) return false;
    std::lock_guard g(Lock());
    Icons()[Wnd] = Tip ? Tip : L"";
    return true;
}

void TrayIconRemove(HWND Wnd) {
    std::lock_guard g(Lock());
    Icons().erase(Wnd);
}

const wchar_t* TrayIconTip(HWND Wnd) {
    std::lock_guard g(Lock());
    const auto it = Icons().find(Wnd);
    return it == Icons().end() ? L"" : it->second.c_str();
}
