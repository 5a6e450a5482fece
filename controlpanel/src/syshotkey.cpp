#include "controlpanel/syshotkey.h"

#include <windows.h>

#include "base/text.h"

namespace {

// The media and launch keys, whose scan-code names the system does not give.
constexpr const wchar_t* kMediaKeyNames[] = {
    L"Browser zurück",        L"Browser vorwärts",       L"Browser aktualisieren", L"Browser stop",
    L"Browser suchen",        L"Browser Favoriten",      L"Browser Startseite",    L"Stumm",
    L"Leiser",                L"Lauter",                 L"Media nächster Titel",  L"Media vorheriger Titel",
    L"Media Stop",            L"Media Pause",            L"Start Mail App",        L"Start Media App",
    L"Start App 1",           L"Start App 2",
};
constexpr uint32_t kFirstMediaKey = 166;
constexpr uint32_t kLastMediaKey = 183;
static_assert(std::size(kMediaKeyNames) == kLastMediaKey - kFirstMediaKey + 1);

std::wstring ScanCodeName(uint32_t Key) {
    const UINT scan = MapVirtualKeyW(Key, MAPVK_VK_TO_VSC);
    if (scan == 0) return {};
    WCHAR name[256] = {};
    const int n = GetKeyNameTextW(static_cast<LONG>(scan << 16), name, 256);
    return n > 0 ? base::to_wide(std::u16string_view(name, static_cast<size_t>(n))) : std::wstring();
}

}  // namespace

int RegisterSystemHotkey(HWND hWnd, const std::wstring& Name, uint32_t Modifiers, uint32_t VK) {
    const std::u16string name = base::to_u16(Name);
    const ATOM id = GlobalAddAtomW(name.c_str());
    if (id != 0 && RegisterHotKey(hWnd, id, Modifiers, VK)) return id;
    if (id != 0) GlobalDeleteAtom(id);
    throw EHotKey(L"Could not register system hotkey for \r\n" + Name +
                  L"\r\nAlready registerred by another application?");
}

void UnregisterSystemHotkey(HWND hWnd, int ID) {
    UnregisterHotKey(hWnd, ID);
    GlobalDeleteAtom(static_cast<ATOM>(ID));
}

TShortCut ShortCutOf(uint32_t Key, TShiftState Shift) {
    if (Key > 255) return 0;
    TShortCut sc = static_cast<TShortCut>(Key);
    if (Shift.Contains(ssShift)) sc |= scShift;
    if (Shift.Contains(ssCtrl)) sc |= scCtrl;
    if (Shift.Contains(ssAlt)) sc |= scAlt;
    return sc;
}

std::wstring KeyName(uint32_t Key) {
    if (Key == VK_SHIFT || Key == VK_CONTROL || Key == VK_MENU) return {};
    if (Key >= kFirstMediaKey && Key <= kLastMediaKey) return kMediaKeyNames[Key - kFirstMediaKey];
    return ScanCodeName(Key);
}

std::wstring ShortCutName(TShortCut ShortCut) {
    std::wstring s;
    if (ShortCut & scCtrl) s += ScanCodeName(VK_CONTROL) + L"+";
    if (ShortCut & scShift) s += ScanCodeName(VK_SHIFT) + L"+";
    if (ShortCut & scAlt) s += ScanCodeName(VK_MENU) + L"+";
    return s + KeyName(ShortCut & 0xFF);
}

TShiftState HotKeyModToShiftState(uint32_t Mod) {
    TShiftState s;
    if (Mod & kHkModAlt) s.Include(ssAlt);
    if (Mod & kHkModCtrl) s.Include(ssCtrl);
    if (Mod & kHkModShift) s.Include(ssShift);
    return s;
}

uint32_t ShiftStateToHotKeyMod(TShiftState Shift) {
    uint32_t m = 0;
    if (Shift.Contains(ssAlt)) m |= kHkModAlt;
    if (Shift.Contains(ssCtrl)) m |= kHkModCtrl;
    if (Shift.Contains(ssShift)) m |= kHkModShift;
    return m;
}
