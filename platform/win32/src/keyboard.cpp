#include "win32/keyboard.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "keyboard_layouts.h"
#include "machine/description.h"

namespace {

using win32::keyboard::KeyRow;

bool us_layout() {
    for (const auto* s : machine::description().document.sections("keyboard"))
        for (const auto& e : s->entries)
            if (e.key == "layout") return e.value == "00000409";
    return false;
}

UINT vk_of(const KeyRow& r, bool us) { return us && r.vk_us ? r.vk_us : r.vk; }

// The side-less key of a left or right one.
UINT sideless(UINT vk) {
    switch (vk) {
    case VK_LSHIFT:
    case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL:
    case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU:
    case VK_RMENU: return VK_MENU;
    default: return vk;
    }
}

// The key's scan code (0xE0xx for an extended one), 0 for none.
UINT scan_of(UINT vk, bool us) {
    switch (vk) {
    case VK_SHIFT:
    case VK_LSHIFT: return 0x2A;
    case VK_CONTROL:
    case VK_LCONTROL: return 0x1D;
    case VK_MENU:
    case VK_LMENU: return 0x38;
    case VK_DECIMAL: return 0x53;
    default: break;
    }
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) {
        static constexpr UINT kPad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
        return kPad[vk - VK_NUMPAD0];
    }
    // The cursor block's keys are the extended ones (the keypad shares their keys).
    const bool cursor = vk >= VK_PRIOR && vk <= VK_DELETE;
    const KeyRow* found = nullptr;
    for (const KeyRow& r : win32::keyboard::rows()) {
        if (vk_of(r, us) != vk) continue;
        if (!cursor || (r.scan >> 8) == 0xE0) return r.scan;
        if (!found) found = &r;
    }
    return found ? found->scan : 0;
}

const KeyRow* row_of_scan(UINT scan) {
    for (const KeyRow& r : win32::keyboard::rows())
        if (r.scan == scan) return &r;
    return nullptr;
}

UINT char_of(UINT vk, bool us) {
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return vk;
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return '0' + (vk - VK_NUMPAD0);
    switch (vk) {
    case VK_BACK: return 8;
    case VK_TAB: return 9;
    case VK_RETURN: return 13;
    case VK_ESCAPE: return 27;
    case VK_SPACE: return ' ';
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DIVIDE: return '/';
    case VK_DECIMAL: return us ? '.' : ',';
    case VK_OEM_COMMA: return ',';
    case VK_OEM_PERIOD: return '.';
    default: break;
    }
    constexpr UINT kDead = 0x80000000u;
    if (us) {
        switch (vk) {
        case VK_OEM_MINUS: return '-';
        case VK_OEM_PLUS: return '=';
        case VK_OEM_4: return '[';
        case VK_OEM_6: return ']';
        case VK_OEM_1: return ';';
        case VK_OEM_7: return '\'';
        case VK_OEM_3: return '`';
        case VK_OEM_5: return '\\';
        case VK_OEM_2: return '/';
        case VK_OEM_102: return '\\';
        default: return 0;
        }
    }
    switch (vk) {
    case VK_OEM_4: return 0xDF;          // ß
    case VK_OEM_6: return kDead | 0xB4;  // ´
    case VK_OEM_1: return 0xDC;          // Ü
    case VK_OEM_PLUS: return '+';
    case VK_OEM_3: return 0xD6;          // Ö
    case VK_OEM_7: return 0xC4;          // Ä
    case VK_OEM_5: return kDead | '^';
    case VK_OEM_2: return '#';
    case VK_OEM_MINUS: return '-';
    case VK_OEM_102: return '<';
    default: return 0;
    }
}

}  // namespace

UINT MapVirtualKeyW(UINT uCode, UINT uMapType) {
    const bool us = us_layout();
    switch (uMapType) {
    case MAPVK_VK_TO_VSC:
        return scan_of(uCode, us) & 0xFF;
    case MAPVK_VK_TO_VSC_EX:
        return scan_of(uCode, us);
    case MAPVK_VSC_TO_VK:
    case MAPVK_VSC_TO_VK_EX: {
        const UINT scan = (uCode >> 8) == 0xE0 || (uCode >> 8) == 0xE1 ? (0xE000 | (uCode & 0xFF)) : uCode;
        if (scan > 0xFF && (scan >> 8) != 0xE0) return 0;
        const KeyRow* r = row_of_scan(scan);
        if (!r) return 0;
        const UINT vk = vk_of(*r, us);
        if (uMapType == MAPVK_VSC_TO_VK) return sideless(vk);
        if (vk == VK_SHIFT) return VK_LSHIFT;
        if (vk == VK_CONTROL) return VK_LCONTROL;
        if (vk == VK_MENU) return VK_LMENU;
        return vk;
    }
    case MAPVK_VK_TO_CHAR:
        return char_of(uCode, us);
    default:
        return 0;
    }
}

int GetKeyNameTextW(LONG lParam, LPWSTR lpString, int cchSize) {
    if (!lpString || cchSize <= 0) return 0;
    lpString[0] = 0;
    const auto bits = static_cast<DWORD>(lParam);
    UINT scan = (bits >> 16) & 0xFF;
    const bool extended = (bits >> 24) & 1;
    const bool dont_care = (bits >> 25) & 1;
    if (extended) scan |= 0xE000;
    if (dont_care) {
        // No left or right: the right Shift, Ctrl and Alt are named as the left ones.
        if (scan == 0x36) scan = 0x2A;
        if (scan == 0xE01D) scan = 0x1D;
        if (scan == 0xE038) scan = 0x38;
    }
    const KeyRow* r = row_of_scan(scan);
    if (!r) return 0;
    const std::u16string name = base::to_u16(us_layout() ? r->us : r->de);
    const size_t n = std::min(name.size(), static_cast<size_t>(cchSize - 1));
    name.copy(lpString, n);
    lpString[n] = 0;
    return static_cast<int>(n);
}
