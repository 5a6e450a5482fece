// System-wide hotkeys: registration under a global atom, the shortcut code
// of a key with its shift state, the combination's display text, and the
// conversions between the system's modifier flags and shift states.
#pragma once

#include <cstdint>
#include <string>

#include "base/types.h"
#include "shared/DvRttiTypes.h"
#include "shared/Exception.h"

class EHotKey : public Exception {
public:
    using Exception::Exception;
};

enum TShiftStateItem { ssShift, ssAlt, ssCtrl };
using TShiftState = dvrtti::TSet<TShiftStateItem>;

// A key with its shift state: the virtual-key code in the low byte.
using TShortCut = uint16_t;
inline constexpr TShortCut scShift = 0x2000;
inline constexpr TShortCut scCtrl = 0x4000;
inline constexpr TShortCut scAlt = 0x8000;

// The system's modifier flags of a registration.
inline constexpr uint32_t kHkModAlt = 0x0001;
inline constexpr uint32_t kHkModCtrl = 0x0002;
inline constexpr uint32_t kHkModShift = 0x0004;
inline constexpr uint32_t kHkModWin = 0x0008;

// Adds Name as a global atom and registers the combination for hWnd with
// the atom as its id; answers the id. On failure the atom is deleted again
// and EHotKey names Name.
int RegisterSystemHotkey(HWND hWnd, const std::wstring& Name, uint32_t Modifiers, uint32_t VK);
// Unregisters a registration of RegisterSystemHotkey and deletes its atom.
void UnregisterSystemHotkey(HWND hWnd, int ID);

// 0 for a key above 255.
TShortCut ShortCutOf(uint32_t Key, TShiftState Shift);
// "Ctrl+", "Shift+", "Alt+" as the system names them, then the key's name.
std::wstring ShortCutName(TShortCut ShortCut);
// The name of a key alone: empty for the modifier keys themselves and for a
// key without a scan code.
std::wstring KeyName(uint32_t Key);

// Alt, Ctrl and Shift map one to one; the Windows key has no shift state.
TShiftState HotKeyModToShiftState(uint32_t Mod);
uint32_t ShiftStateToHotKeyMod(TShiftState Shift);
