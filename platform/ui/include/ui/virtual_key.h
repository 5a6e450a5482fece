// Qt's key events as Windows' virtual keys and hotkey modifiers, for the
// frames that record a key combination.
#pragma once

#include <QKeyEvent>

#include "base/types.h"

namespace ui {

struct VirtualKey {
    UINT vk = 0;         // 0: a key without a virtual key
    UINT modifiers = 0;  // MOD_ALT, MOD_CONTROL, MOD_SHIFT, MOD_WIN
};

// The event's key (a keypad key as the keypad's virtual key) and the
// modifiers held with it.
VirtualKey virtual_key_of(const QKeyEvent& event);

}  // namespace ui
