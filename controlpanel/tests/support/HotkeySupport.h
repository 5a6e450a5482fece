// Hotkey tests' support: windows that run each of their own hotkey
// bindings whose id a hotkey message carries (the receivers' side of
// sharing a combination) with the record of the runs, and an exception's
// text.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlpanel/HotKey.h"
#include "win32/hotkey.h"
#include "win32/message.h"

// The message of the exception f raises; "(no exception)" for none.
inline std::wstring MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return L"(no exception)";
}

class Receivers {
public:
    Receivers() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Receivers::Proc;
        wc.lpszClassName = u"HotkeyTestReceiver";
        RegisterClassExW(&wc);  // the class stays for the next fixture
        self_ = this;
    }
    ~Receivers() {
        bindings_.clear();
        for (HWND w : windows_) DestroyWindow(w);
        self_ = nullptr;
    }
    HWND window() {
        HWND w = CreateWindowExW(0, u"HotkeyTestReceiver", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        windows_.push_back(w);
        return w;
    }
    // A shared binding of the combination for the window, registered.
    TSharedHotkey& bind(HWND w, int prv, UINT mod, UINT vk) {
        auto hk = std::make_unique<TSharedHotkey>(L"Binding " + std::to_wstring(prv), w, prv);
        hk->SetvKey(vk);
        hk->SetvMod(mod);
        hk->RegisterIt();
        bindings_.push_back(std::move(hk));
        return *bindings_.back();
    }
    void unbind(TSharedHotkey& hk) {
        std::erase_if(bindings_, [&](const auto& p) { return p.get() == &hk; });
    }
    // The bindings' numbers in the order they ran since the last call.
    std::vector<int> Take() { return std::exchange(runs_, {}); }
    // Runs the messages that are there.
    static void pump() {
        MSG msg;
        for (int round = 0; round < 3; ++round)
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

private:
    static LRESULT Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_HOTKEY && self_) {
            for (const auto& hk : self_->bindings_)
                if (hk->hWnd == h && static_cast<WPARAM>(hk->SysID) == wp) self_->runs_.push_back(hk->PrvID);
            return 1;
        }
        return DefWindowProcW(h, msg, wp, lp);
    }
    static inline Receivers* self_ = nullptr;
    std::vector<HWND> windows_;
    std::vector<std::unique_ptr<TSharedHotkey>> bindings_;
    std::vector<int> runs_;
};
