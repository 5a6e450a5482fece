#include "controlpanel/HotKey.h"

#include <cwctype>

#include "controlpanel/HotkeyDistributor.h"
#include "shared/Config.h"

namespace {

struct TModText {
    const wchar_t* Text;
    uint32_t Flag;
};
// In the order they are written.
constexpr TModText kModTexts[] = {
    {L"MOD_ALT", kHkModAlt}, {L"MOD_CTRL", kHkModCtrl}, {L"MOD_SHIFT", kHkModShift}, {L"MOD_WIN", kHkModWin}};
constexpr int kModEntries = 4;

std::wstring ModEntry(int n) { return L"MOD_0" + std::to_wstring(n); }

std::wstring TrimUpper(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= L' ') ++b;
    while (e > b && s[e - 1] <= L' ') --e;
    std::wstring r = s.substr(b, e - b);
    for (wchar_t& c : r) c = static_cast<wchar_t>(std::towupper(c));
    return r;
}

}  // namespace

THotKey::THotKey(const std::wstring& Descriptor_, HWND hWnd_, int PrvID_, const std::wstring& IniEntry_)
    : Descriptor(Descriptor_), IniEntry(IniEntry_), hWnd(hWnd_), PrvID(PrvID_) {}

THotKey::~THotKey() { THotKey::UnregisterIt(); }

void THotKey::TestIt(uint32_t vK, uint32_t vM) {
    if (vK == 0 || !hWnd || Descriptor.empty()) throw EAbort();
    // The test registers under this binding's window and id: its own
    // registration steps aside meanwhile, so that dropping the test's one
    // cannot drop it.
    auto succeeds = [](const auto& step) {
        try {
            step();
            return true;
        } catch (const Exception&) {
            return false;
        }
    };
    const bool wasRegistered = SysID != 0;
    UnregisterIt();
    bool ok = succeeds([&] { UnregisterSystemHotkey(hWnd, RegisterSystemHotkey(hWnd, Descriptor, vM, vK)); });
    if (wasRegistered) ok = succeeds([&] { RegisterIt(); }) && ok;
    if (!ok) throw EAbort();
}

void THotKey::RegisterIt() {
    UnregisterIt();
    if (fvKey != 0 && hWnd && !Descriptor.empty()) SysID = RegisterSystemHotkey(hWnd, Descriptor, fvMod, fvKey);
    if (!hWnd || Descriptor.empty()) throw EHotKey(L"THotKey.RegisterIt: Invalid Parameter.");
}

void THotKey::UnregisterIt() {
    if (SysID == 0) return;
    UnregisterSystemHotkey(hWnd, SysID);
    SysID = 0;
}

std::wstring THotKey::Name() const { return ShortCutName(ShortCutOf(fvKey, HotKeyModToShiftState(fvMod))); }

void THotKey::ReadIt(TConfig& Cfg) {
    const int32_t key = Cfg.ReadInteger(L"KEY", 0);
    uint32_t mod = 0;
    for (int n = 1; n <= kModEntries; ++n) {
        const std::wstring raw = Cfg.ReadString(ModEntry(n), L"");
        const std::wstring t = TrimUpper(raw);
        if (t.empty()) continue;
        const TModText* hit = nullptr;
        for (const TModText& m : kModTexts)
            if (t == m.Text) hit = &m;
        if (!hit) throw EHotKey(L"ReadHotkey: Unknown Modifier \"" + raw + L"\"");
        mod |= hit->Flag;  // a repeated entry counts once
    }
    fvKey = static_cast<uint32_t>(key);
    fvMod = mod;
}

void THotKey::WriteIt(TConfig& Cfg) {
    Cfg.WriteInteger(L"KEY", static_cast<int32_t>(fvKey));
    for (int n = 1; n <= kModEntries; ++n)
        if (Cfg.EntryExists(ModEntry(n))) Cfg.DeleteEntry(ModEntry(n));
    int n = 1;
    for (const TModText& m : kModTexts)
        if (fvMod & m.Flag) Cfg.WriteString(ModEntry(n++), m.Text);
}

TSharedHotkey::~TSharedHotkey() { TSharedHotkey::UnregisterIt(); }

void TSharedHotkey::TestIt(uint32_t vK, uint32_t vM) {
    // A probe of the candidate stands in for this binding, which keeps its
    // combination, id and place in the distributor whatever the outcome.
    try {
        TSharedHotkey probe(Descriptor, hWnd, PrvID, IniEntry);
        probe.fvKey = vK;
        probe.fvMod = vM;
        probe.RegisterIt();
        probe.UnregisterIt();
    } catch (const std::exception&) {
        throw EAbort();
    }
}

void TSharedHotkey::RegisterIt() { HotkeyDistributor().RegisterIt(*this); }

void TSharedHotkey::UnregisterIt() {
    if (TfrHotkeyDistributor* d = TfrHotkeyDistributor::Instance()) d->UnRegisterIt(*this);
    SysID = 0;
}
