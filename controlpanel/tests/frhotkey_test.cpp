// The hotkey editor frame driven offscreen, by key events sent to its
// recording box and through UI automation, on the in-process machine's
// session; its pictures at rest and while recording against the golden
// ones (ZX_UPDATE_GOLDEN=1 writes them).
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <cstdlib>
#include <thread>

#include "controlpanel/FrHotKey.h"
#include "controlpanel/HotkeyDistributor.h"
#include "support/UiSupport.h"
#include "testmachine/machine.h"
#include "ui/automation_driver.h"
#include "ui/form_window.h"
#include "ui/message_loop.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"
#include "base/build_paths.h"

namespace {

using ui::automation::Driver;

// mods: the modifiers as the platform sends them, those held before the
// event (Qt's modifiers() then tells those held after it).
void Key(QWidget* w, QEvent::Type type, int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
    QKeyEvent e(type, key, mods, text);
    QApplication::sendEvent(w, &e);
}

class HotKeyEditor : public ::testing::Test {
protected:
    void SetUp() override {
        ui::application();
        QGuiApplication::setApplicationDisplayName("Dravik Vantor I");
        distributor = std::make_unique<TfrHotkeyDistributor>();
        form = std::make_unique<QWidget>();
        form->setWindowTitle("Hotkey Editor Test");
        form->resize(340, 29);
        frame = new TfrHotKey(form.get());
        frame->setGeometry(4, 4, 332, 21);
        hk = std::make_unique<TSharedHotkey>(L"Mixer", distributor->Handle(), 0, L"Mixer");
        hk->SetvKey(VK_F1);
        hk->SetvMod(MOD_CONTROL | MOD_ALT);
        frame->Init(hk.get());
        frame->SetOnChange([this](QObject*) { events += "change;"; });
        frame->SetOnStartEdit([this](QObject*) { events += "start;"; });
        frame->SetOnEndEdit([this](QObject*) { events += "end;"; });
        form->show();
    }
    void TearDown() override {
        form.reset();
        hk.reset();
        distributor.reset();
    }
    void Record() {
        uitest::click(frame->txHk);
        ASSERT_TRUE(frame->edHk->isVisible());
        ASSERT_FALSE(frame->txHk->isVisible());
    }
    void Down(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) { Key(frame->edHk, QEvent::KeyPress, key, mods); }
    void Up(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) { Key(frame->edHk, QEvent::KeyRelease, key, mods); }
    std::wstring Shown() const { return frame->txHk->text().toStdWString(); }
    std::wstring Box() const { return frame->edHk->text().toStdWString(); }
    bool Recording() const { return frame->edHk->isVisible(); }

    testmachine::Machine machine;
    std::unique_ptr<TfrHotkeyDistributor> distributor;
    std::unique_ptr<QWidget> form;
    TfrHotKey* frame = nullptr;
    std::unique_ptr<TSharedHotkey> hk;
    std::string events;
};

TEST_F(HotKeyEditor, InitShowsTheBinding) {
    EXPECT_EQ(frame->txInfo->text().toStdWString(), L"Mixer");
    EXPECT_EQ(Shown(), L"STRG+ALT+F1");
    EXPECT_EQ(frame->txHk->height(), frame->txInfo->height());
    EXPECT_FALSE(frame->edHk->isVisible());
}

TEST_F(HotKeyEditor, KeysTakenAndRefused) {
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    struct Case {
        const char* what;
        std::function<void()> keys;
        bool still_recording;
        UINT vk, mod;
        std::wstring shown_or_box;  // the box while recording, else the shown text
        std::string events;
    } cases[] = {
        {"A alone is not taken", [&] { Down(Qt::Key_A), Up(Qt::Key_A); }, true, VK_F1, MOD_CONTROL | MOD_ALT, L"",
         "start;"},
        {"Ctrl+A is taken",
         [&] {
             Down(Qt::Key_Control);
             Down(Qt::Key_A, ctrl);
         },
         false, 'A', MOD_CONTROL, L"STRG+A", "start;end;change;"},
        {"media pause alone is taken", [&] { Down(Qt::Key_MediaPause); }, false, VK_MEDIA_PLAY_PAUSE, 0,
         L"Media Pause", "start;end;change;"},
        {"Escape cancels", [&] { Down(Qt::Key_Control), Up(Qt::Key_Control, ctrl), Down(Qt::Key_Escape); }, false,
         VK_F1, MOD_CONTROL | MOD_ALT, L"STRG+ALT+F1", "start;end;"},
        {"Ctrl+Escape does not end", [&] { Down(Qt::Key_Escape, ctrl); }, true, VK_F1, MOD_CONTROL | MOD_ALT,
         L"STRG+", "start;"},
        {"Enter alone clears the binding", [&] { Down(Qt::Key_Return); }, false, 0, 0, L"", "start;end;change;"},
        {"the box shows the modifiers held",
         [&] {
             Down(Qt::Key_Control);
             Down(Qt::Key_Shift, ctrl);
             Up(Qt::Key_Shift, ctrlShift);
         },
         true, VK_F1, MOD_CONTROL | MOD_ALT, L"STRG+", "start;"},
        {"typed text is swallowed", [&] { Key(frame->edHk, QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"); },
         true, VK_F1, MOD_CONTROL | MOD_ALT, L"", "start;"},
        {"leaving the box cancels", [&] {
             Down(Qt::Key_Control);
             QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
             QApplication::sendEvent(frame->edHk, &out);
         },
         false, VK_F1, MOD_CONTROL | MOD_ALT, L"STRG+ALT+F1", "start;end;"},
    };
    for (const Case& c : cases) {
        hk->SetvKey(VK_F1);
        hk->SetvMod(MOD_CONTROL | MOD_ALT);
        frame->Init(hk.get());
        events.clear();
        Record();
        c.keys();
        EXPECT_EQ(Recording(), c.still_recording) << c.what;
        EXPECT_EQ(hk->vKey(), c.vk) << c.what;
        EXPECT_EQ(hk->vMod(), c.mod) << c.what;
        EXPECT_EQ(c.still_recording ? Box() : Shown(), c.shown_or_box) << c.what;
        EXPECT_EQ(events, c.events) << c.what;
        if (Recording()) Down(Qt::Key_Escape);
        EXPECT_FALSE(Recording()) << c.what;
        EXPECT_EQ(hk->SysID, 0) << c.what;  // tested, never left registered
    }
}

TEST_F(HotKeyEditor, AHeldCombinationKeepsTheBoxOpenAndTheBinding) {
    HWND holder = CreateWindowExW(0, u"Static", u"holder", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(RegisterHotKey(holder, 7, MOD_CONTROL, 'B'));
    Record();
    Down(Qt::Key_Control);
    Down(Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(Recording());
    EXPECT_EQ(hk->vKey(), VK_F1);
    EXPECT_EQ(hk->vMod(), MOD_CONTROL | MOD_ALT);
    EXPECT_EQ(Shown(), L"STRG+ALT+F1");
    EXPECT_EQ(events, "start;end;");  // no change
    // Another combination after it is taken.
    Up(Qt::Key_B, Qt::ControlModifier);
    Down(Qt::Key_N, Qt::ControlModifier);
    EXPECT_FALSE(Recording());
    EXPECT_EQ(hk->vKey(), UINT('N'));
    EXPECT_EQ(Shown(), L"STRG+N");
    DestroyWindow(holder);
}

TEST_F(HotKeyEditor, PicturesAtRestAndWhileRecording) {
    auto check = [](const QImage& shot, const std::string& name) {
        const std::string golden = base::build_file("CP_TEST_DATA", name).string();
        if (const char* u = std::getenv("ZX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
            ASSERT_TRUE(shot.save(QString::fromStdString(golden)));
            return;
        }
        QImage want(QString::fromStdString(golden));
        ASSERT_FALSE(want.isNull()) << golden;
        want = want.convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shot.size(), want.size()) << name;
        int off = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor a = shot.pixelColor(x, y), b = want.pixelColor(x, y);
                if (std::abs(a.red() - b.red()) > 24 || std::abs(a.green() - b.green()) > 24 ||
                    std::abs(a.blue() - b.blue()) > 24)
                    ++off;
            }
        // Font rendering may move a few pixels of the texts.
        EXPECT_LE(off, shot.width() * shot.height() / 50) << name << ": " << off << " pixels differ";
    };
    const QImage rest = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
    check(rest, "frhotkey_rest.png");
    Record();
    Down(Qt::Key_Control);
    Down(Qt::Key_Shift, Qt::ControlModifier);
    EXPECT_EQ(Box(), L"STRG+UMSCHALT+");
    const QImage recording = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
    check(recording, "frhotkey_recording.png");
    EXPECT_NE(rest, recording);
}

TEST_F(HotKeyEditor, DrivenThroughAutomation) {
    ui::attach_message_queue();
    const uint64_t w = reinterpret_cast<uint64_t>(ui::form_handle(form.get()));
    Driver driver{std::chrono::seconds(20)};
    std::u16string shown;
    QEventLoop loop;
    std::thread t([&] {
        EXPECT_EQ(driver.click(w, u"txHk").status, ui::automation::Status::ok);
        EXPECT_TRUE(driver.node(w, u"edHk").flags & ui::automation::node_visible);
        EXPECT_EQ(driver.keys(w, u"edHk", u"Ctrl+Shift+K").status, ui::automation::Status::ok);
        shown = driver.node(w, u"txHk").text;
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    t.join();
    EXPECT_EQ(shown, u"STRG+UMSCHALT+K");
    EXPECT_EQ(hk->vKey(), UINT('K'));
    EXPECT_EQ(hk->vMod(), MOD_CONTROL | MOD_SHIFT);
    EXPECT_FALSE(Recording());
}

}  // namespace
