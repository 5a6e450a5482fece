// The program's one hotkey distributor: a hidden window that holds one
// system registration per key combination (a master) for every shared
// binding of it, and hands each hotkey message on to the bindings' windows.
// Found from other processes by its class "TfrHotkeyDistributor" and text
// "frHotkeyDistributor". GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include "controlpanel/HotKey.h"
#include "win32/message.h"

class TfrHotkeyDistributor {
public:
    // Made when the program starts, freed at its end; a second one while the
    // first stands raises EHotKey.
    TfrHotkeyDistributor();
    ~TfrHotkeyDistributor();
    TfrHotkeyDistributor(const TfrHotkeyDistributor&) = delete;
    TfrHotkeyDistributor& operator=(const TfrHotkeyDistributor&) = delete;

    // Joins HK to the master of its combination, making and registering the
    // master for the first binding (its failure passes on); HK takes the
    // master's id. A binding still joined to another combination leaves it.
    void RegisterIt(TSharedHotkey& HK);
    // HK leaves its master; the last one leaving ends the registration.
    void UnRegisterIt(TSharedHotkey& HK);

    HWND Handle() const { return hWnd_; }
    // The program's distributor; nullptr while none stands.
    static TfrHotkeyDistributor* Instance();

private:
    struct TMaster;
    static LRESULT WndProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
    bool HotKeyMessage(WPARAM wParam, LPARAM lParam);
    TMaster* MasterOf(const TSharedHotkey& HK) const;
    void Leave(TMaster* M, TSharedHotkey& HK);

    std::vector<std::unique_ptr<TMaster>> lstHKs;
    HWND hWnd_ = nullptr;
};

// The distributor, or EHotKey when the program has none.
TfrHotkeyDistributor& HotkeyDistributor();
