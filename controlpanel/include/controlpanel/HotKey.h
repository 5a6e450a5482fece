// A binding of a system-wide key combination: THotKey registers its own
// combination for its window; TSharedHotkey shares one registration per
// combination with every other binding of it through the program's hotkey
// distributor (HotkeyDistributor.h), so each binding's window gets the
// hotkey message with the shared id.
#pragma once

#include <cstdint>
#include <string>

#include "controlpanel/syshotkey.h"

class TConfig;

class THotKey {
public:
    THotKey(const std::wstring& Descriptor, HWND hWnd, int PrvID, const std::wstring& IniEntry = L"");
    virtual ~THotKey();
    THotKey(const THotKey&) = delete;
    THotKey& operator=(const THotKey&) = delete;

    // Registers vK/vM under this binding's window and descriptor and drops
    // it again; EAbort (no message) when that fails or nothing is set.
    virtual void TestIt(uint32_t vK, uint32_t vM);
    // Unregisters, then registers the combination when a key is set; raises
    // EHotKey when the window or the descriptor is missing.
    virtual void RegisterIt();
    virtual void UnregisterIt();

    // "KEY" and "MOD_01".."MOD_04" in the configuration's current path.
    void ReadIt(TConfig& Cfg);
    void WriteIt(TConfig& Cfg);

    uint32_t vKey() const { return fvKey; }
    void SetvKey(uint32_t v) { fvKey = v; }
    uint32_t vMod() const { return fvMod; }
    void SetvMod(uint32_t v) { fvMod = v; }
    // The combination's display text.
    std::wstring Name() const;

protected:
    uint32_t fvKey = 0;  // virtual-key code, 0: none
    uint32_t fvMod = 0;  // kHkMod* flags

public:
    std::wstring Descriptor;  // the registration's name, also shown in the editor
    std::wstring IniEntry;    // the settings sub-section
    HWND hWnd = nullptr;      // the receiver of the hotkey message
    int PrvID = 0;            // the owner's number for the binding
    int SysID = 0;            // registration id, 0: not registered
    int32_t IntData = 0;      // free for the owner
    float FloatData = 0;      // free for the owner
};

class TSharedHotkey : public THotKey {
public:
    using THotKey::THotKey;
    ~TSharedHotkey() override;

    // Joins or leaves the distributor's registration of the combination; the
    // test leaves this binding as it was.
    void TestIt(uint32_t vK, uint32_t vM) override;
    void RegisterIt() override;
    void UnregisterIt() override;
};
