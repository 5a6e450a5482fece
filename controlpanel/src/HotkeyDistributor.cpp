#include "controlpanel/HotkeyDistributor.h"

#include <windows.h>

#include <algorithm>

#include <QGuiApplication>

#include "base/text.h"

namespace {

constexpr char16_t kClassName[] = u"TfrHotkeyDistributor";
constexpr char16_t kCaption[] = u"frHotkeyDistributor";

TfrHotkeyDistributor* gDistributor = nullptr;

std::wstring ApplicationTitle() {
    return QGuiApplication::instance() ? QGuiApplication::applicationDisplayName().toStdWString() : std::wstring();
}

}  // namespace

// One registration of a combination and the bindings that share it.
struct TfrHotkeyDistributor::TMaster {
    TMaster(const std::wstring& Descriptor, HWND hWnd) : HK(Descriptor, hWnd, 0) {}
    THotKey HK;
    std::vector<TSharedHotkey*> lst;  // not owning, in joining order
};

TfrHotkeyDistributor::TfrHotkeyDistributor() {
    if (gDistributor) throw EHotKey(L"TfrHotkeyDistributor: one distributor per program.");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TfrHotkeyDistributor::WndProc;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // a second distributor of the program reuses the class
    gDistributor = this;
    hWnd_ = CreateWindowExW(0, kClassName, kCaption, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!hWnd_) {
        gDistributor = nullptr;
        throw EHotKey(L"TfrHotkeyDistributor: no window.");
    }
}

TfrHotkeyDistributor::~TfrHotkeyDistributor() {
    for (auto& m : lstHKs) {
        for (TSharedHotkey* hk : m->lst) hk->SysID = 0;
        m->HK.UnregisterIt();
    }
    lstHKs.clear();
    DestroyWindow(hWnd_);
    gDistributor = nullptr;
}

TfrHotkeyDistributor* TfrHotkeyDistributor::Instance() { return gDistributor; }

TfrHotkeyDistributor& HotkeyDistributor() {
    if (!gDistributor) throw EHotKey(L"THotKey.RegisterIt: Invalid Parameter.");
    return *gDistributor;
}

TfrHotkeyDistributor::TMaster* TfrHotkeyDistributor::MasterOf(const TSharedHotkey& HK) const {
    for (const auto& m : lstHKs)
        if (std::find(m->lst.begin(), m->lst.end(), &HK) != m->lst.end()) return m.get();
    return nullptr;
}

void TfrHotkeyDistributor::Leave(TMaster* M, TSharedHotkey& HK) {
    std::erase(M->lst, &HK);
    HK.SysID = 0;
    if (!M->lst.empty()) return;
    M->HK.UnregisterIt();
    std::erase_if(lstHKs, [M](const std::unique_ptr<TMaster>& m) { return m.get() == M; });
}

void TfrHotkeyDistributor::RegisterIt(TSharedHotkey& HK) {
    if (TMaster* old = MasterOf(HK); old && (old->HK.vKey() != HK.vKey() || old->HK.vMod() != HK.vMod()))
        Leave(old, HK);
    for (auto& m : lstHKs)
        if (m->HK.vKey() == HK.vKey() && m->HK.vMod() == HK.vMod()) {
            if (std::find(m->lst.begin(), m->lst.end(), &HK) == m->lst.end()) m->lst.push_back(&HK);
            HK.SysID = m->HK.SysID;
            return;
        }
    // The combination's own code beside its readable name keeps the atoms of
    // two combinations apart when their keys have no name.
    const std::wstring descriptor = ApplicationTitle() + L" " + HK.Name() + L" [" + std::to_wstring(HK.vMod()) +
                                    L":" + std::to_wstring(HK.vKey()) + L"]";
    auto m = std::make_unique<TMaster>(descriptor, hWnd_);
    m->HK.SetvKey(HK.vKey());
    m->HK.SetvMod(HK.vMod());
    m->HK.RegisterIt();
    m->lst.push_back(&HK);
    HK.SysID = m->HK.SysID;
    lstHKs.push_back(std::move(m));
}

void TfrHotkeyDistributor::UnRegisterIt(TSharedHotkey& HK) {
    if (TMaster* m = MasterOf(HK)) Leave(m, HK);
}

bool TfrHotkeyDistributor::HotKeyMessage(WPARAM wParam, LPARAM lParam) {
    for (const auto& m : lstHKs) {
        if (m->HK.SysID == 0 || static_cast<WPARAM>(m->HK.SysID) != wParam) continue;
        // Once to each window: a receiver runs every binding of its own that
        // carries the id.
        std::vector<HWND> sent;
        for (const TSharedHotkey* hk : m->lst) {
            if (!hk->hWnd || std::find(sent.begin(), sent.end(), hk->hWnd) != sent.end()) continue;
            sent.push_back(hk->hWnd);
            PostMessageW(hk->hWnd, WM_HOTKEY, wParam, lParam);
        }
        return true;
    }
    return false;
}

LRESULT TfrHotkeyDistributor::WndProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_HOTKEY && gDistributor && gDistributor->hWnd_ == hWnd && gDistributor->HotKeyMessage(wParam, lParam))
        return 1;
    return DefWindowProcW(hWnd, Msg, wParam, lParam);
}
