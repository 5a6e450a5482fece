// Qt key events as virtual keys and hotkey modifiers.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "ui/application.h"
#include "ui/virtual_key.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"

namespace {

// A modifier key's own event: Qt corrects its modifiers itself.
constexpr UINT kAsQtSays = ~0u;

TEST(VirtualKey, QtKeyEventsGiveTheWindowsKeysAndModifiers) {
    ui::application();  // the keyboard device the events name
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        UINT vk;
        UINT modifiers;
    } cases[] = {
        {Qt::Key_A, Qt::NoModifier, 'A', 0},
        {Qt::Key_A, Qt::ControlModifier, 'A', MOD_CONTROL},
        {Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, VK_F1 + 4,
         MOD_CONTROL | MOD_SHIFT | MOD_ALT},
        {Qt::Key_MediaPause, Qt::NoModifier, VK_MEDIA_PLAY_PAUSE, 0},
        {Qt::Key_VolumeUp, Qt::MetaModifier, VK_VOLUME_UP, MOD_WIN},
        {Qt::Key_Escape, Qt::NoModifier, VK_ESCAPE, 0},
        {Qt::Key_5, Qt::KeypadModifier, VK_NUMPAD0 + 5, 0},
        {Qt::Key_5, Qt::NoModifier, '5', 0},
        {Qt::Key_Control, Qt::NoModifier, VK_CONTROL, kAsQtSays},
        {Qt::Key_unknown, Qt::NoModifier, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QKeyEvent e(QEvent::KeyPress, c.key, c.mods);
        const ui::VirtualKey v = ui::virtual_key_of(e);
        EXPECT_EQ(v.vk, c.vk);
        if (c.modifiers != kAsQtSays) {
            EXPECT_EQ(v.modifiers, c.modifiers);
        }
    }
}

}  // namespace
