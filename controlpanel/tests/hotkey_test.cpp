// Hotkey bindings on the in-process machine's session: the texts and the
// stored form, registrations shared through the distributor, the hotkey
// messages as the receivers get them, and the atoms left behind.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <functional>
#include <map>
#include <vector>

#include "base/text.h"
#include "controlpanel/HotKey.h"
#include "controlpanel/HotkeyDistributor.h"
#include "shared/Config.h"
#include "simhost/user_session.h"
#include "support/HotkeySupport.h"
#include "testmachine/machine.h"
#include "ui/application.h"
#include "win32/atom.h"
#include "win32/error.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"

namespace {

constexpr wchar_t kBranch[] = L"software\\dravik\\Hotkey Test";
constexpr UINT kCtrlAlt = MOD_CONTROL | MOD_ALT;
constexpr UINT VK_F2 = VK_F1 + 1, VK_F3 = VK_F1 + 2, VK_F4 = VK_F1 + 3, VK_F5 = VK_F1 + 4;

TEST(HotKeyTexts, NamesAndStoredForm) {
    testmachine::Machine m;  // German keyboard layout
    const TShiftState all{ssCtrl, ssShift, ssAlt};
    auto stored = [](uint32_t mod, std::vector<std::pair<std::wstring, std::wstring>> before) {
        {
            TConfig cfg(HKEY_CURRENT_USER, kBranch, L"Mixer", nullptr);
            for (const auto& [name, value] : before) cfg.WriteString(name, value);
            THotKey hk(L"Mixer", nullptr, 0);
            hk.SetvKey(VK_F2);
            hk.SetvMod(mod);
            hk.WriteIt(cfg);
        }
        TConfig cfg(HKEY_CURRENT_USER, kBranch, L"Mixer", nullptr);
        std::vector<std::wstring> lines;
        cfg.ReadEntries(lines);
        std::wstring joined;
        for (const auto& l : lines) joined += l + L";";
        return joined;
    };
    auto read = [](const std::wstring& m1) {
        TConfig cfg(HKEY_CURRENT_USER, kBranch, L"Read", nullptr);
        cfg.WriteInteger(L"KEY", 0x41);
        cfg.WriteString(L"MOD_01", L"MOD_WIN");
        cfg.WriteString(L"MOD_03", m1);
        THotKey hk(L"Read", nullptr, 0);
        return MessageOf([&] {
            hk.ReadIt(cfg);
            throw Exception(std::to_wstring(hk.vKey()) + L"/" + std::to_wstring(hk.vMod()));
        });
    };
    struct Case {
        const char* what;
        std::function<std::wstring()> got;
        std::wstring want;
    } cases[] = {
        {"modifiers in order, each with +", [&] { return ShortCutName(ShortCutOf(VK_F5, all)); },
         L"STRG+UMSCHALT+ALT+F5"},
        {"a media key from the table", [] { return ShortCutName(179); }, L"Media Pause"},
        {"a launch key with Ctrl", [] { return ShortCutName(ShortCutOf(183, {ssCtrl})); }, L"STRG+Start App 2"},
        {"a key without a scan code", [] { return ShortCutName(ShortCutOf(0xE8, {ssShift})); }, L"UMSCHALT+"},
        {"a modifier key alone has no name", [] { return ShortCutName(ShortCutOf(VK_CONTROL, {ssCtrl})); },
         L"STRG+"},
        {"a key above 255 gives no shortcut", [] { return std::to_wstring(ShortCutOf(256, {ssCtrl})); }, L"0"},
        {"THotKey.Name", [] {
             THotKey hk(L"x", nullptr, 0);
             hk.SetvKey('A');
             hk.SetvMod(MOD_ALT | MOD_WIN);
             return hk.Name();
         },
         L"ALT+A"},
        {"Ctrl+Shift stored, older 3 and 4 removed",
         [&] { return stored(MOD_CONTROL | MOD_SHIFT, {{L"MOD_03", L"MOD_ALT"}, {L"MOD_04", L"MOD_WIN"}}); },
         L"KEY=113;MOD_01=MOD_CTRL;MOD_02=MOD_SHIFT;"},
        {"every flag in its order", [&] { return stored(MOD_WIN | MOD_SHIFT | MOD_CONTROL | MOD_ALT, {}); },
         L"KEY=113;MOD_01=MOD_ALT;MOD_02=MOD_CTRL;MOD_03=MOD_SHIFT;MOD_04=MOD_WIN;"},
        {"no modifiers leaves only the key", [&] { return stored(0, {{L"MOD_01", L"MOD_ALT"}}); }, L"KEY=113;"},
        {"lower case with a trailing blank", [&] { return read(L"mod_alt "); }, L"65/9"},
        {"an empty entry counts nothing", [&] { return read(L""); }, L"65/8"},
        {"a repeated entry counts once", [&] { return read(L"MOD_WIN"); }, L"65/8"},
        {"an unknown text", [&] { return read(L"MOD_META "); }, L"ReadHotkey: Unknown Modifier \"MOD_META \""},
        {"registration without a window", [] {
             return MessageOf([] {
                 THotKey hk(L"Mixer", nullptr, 0);
                 hk.SetvKey(VK_F1);
                 hk.RegisterIt();
             });
         },
         L"THotKey.RegisterIt: Invalid Parameter."},
        {"registration without a descriptor", [] {
             return MessageOf([] {
                 THotKey hk(L"", reinterpret_cast<HWND>(1), 0);
                 hk.RegisterIt();
             });
         },
         L"THotKey.RegisterIt: Invalid Parameter."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got(), c.want) << c.what;
}

class SharedHotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        ui::application();
        QGuiApplication::setApplicationDisplayName("Dravik Vantor I");
        distributor = std::make_unique<TfrHotkeyDistributor>();
    }
    void TearDown() override {
        receivers.reset();
        distributor.reset();
    }
    // Whether another window could register the combination now.
    bool Free(UINT mod, UINT vk) {
        HWND other = rx().window();
        if (!RegisterHotKey(other, 0x100, mod, vk)) return false;
        UnregisterHotKey(other, 0x100);
        return true;
    }
    static bool AtomExists(const std::wstring& name) { return GlobalFindAtomW(base::to_u16(name).c_str()) != 0; }
    Receivers& rx() { return *receivers; }
    // Presses the combination in the session; the bindings' numbers in the
    // order they ran, {-1} when nobody holds the combination.
    std::vector<int> Press(UINT mod, UINT vk) {
        if (!sim::local_user_session()->press(mod, vk)) return {-1};
        Receivers::pump();
        return rx().Take();
    }

    testmachine::Machine machine;
    std::unique_ptr<TfrHotkeyDistributor> distributor;
    std::unique_ptr<Receivers> receivers = std::make_unique<Receivers>();
};

const std::wstring kCtrlAltF1 = L"Dravik Vantor I STRG+ALT+F1 [3:112]";

TEST_F(SharedHotkeys, OneRegistrationReachesEveryBindingOnce) {
    HWND a = rx().window(), b = rx().window();
    TSharedHotkey& a1 = rx().bind(a, 1, kCtrlAlt, VK_F1);
    TSharedHotkey& b2 = rx().bind(b, 2, kCtrlAlt, VK_F1);
    TSharedHotkey& b3 = rx().bind(b, 3, kCtrlAlt, VK_F1);
    ASSERT_NE(a1.SysID, 0);
    EXPECT_EQ(b2.SysID, a1.SysID);
    EXPECT_EQ(b3.SysID, a1.SysID);
    EXPECT_TRUE(AtomExists(kCtrlAltF1));
    EXPECT_FALSE(Free(kCtrlAlt, VK_F1));
    EXPECT_EQ(HWND(FindWindowW(u"TfrHotkeyDistributor", u"frHotkeyDistributor")), distributor->Handle());

    // Each window gets the message once and runs each of its bindings once.
    EXPECT_EQ(Press(kCtrlAlt, VK_F1), (std::vector<int>{1, 2, 3}));
    // The distributor answers its own ids and leaves others unanswered.
    const LPARAM combination = MAKELPARAM(kCtrlAlt, VK_F1);
    EXPECT_EQ(SendMessageW(distributor->Handle(), WM_HOTKEY, WPARAM(a1.SysID), combination), 1);
    EXPECT_EQ(SendMessageW(distributor->Handle(), WM_HOTKEY, WPARAM(a1.SysID) + 1, combination), 0);
    Receivers::pump();
    EXPECT_EQ(rx().Take(), (std::vector<int>{1, 2, 3}));

    rx().unbind(b2);
    EXPECT_EQ(Press(kCtrlAlt, VK_F1), (std::vector<int>{1, 3}));
    rx().unbind(a1);
    EXPECT_EQ(Press(kCtrlAlt, VK_F1), (std::vector<int>{3}));
    rx().unbind(b3);
    EXPECT_TRUE(Free(kCtrlAlt, VK_F1));
    EXPECT_FALSE(AtomExists(kCtrlAltF1));
    EXPECT_EQ(Press(kCtrlAlt, VK_F1), (std::vector<int>{-1}));
}

TEST_F(SharedHotkeys, CombinationsWithoutKeyNamesKeepTheirOwnIds) {
    HWND a = rx().window();
    TSharedHotkey& x = rx().bind(a, 1, MOD_CONTROL, 0xE8);
    TSharedHotkey& y = rx().bind(a, 2, MOD_CONTROL, 0xE9);
    ASSERT_NE(x.SysID, 0);
    ASSERT_NE(y.SysID, 0);
    EXPECT_NE(x.SysID, y.SysID);
    EXPECT_EQ(Press(MOD_CONTROL, 0xE9), (std::vector<int>{2}));
    EXPECT_EQ(Press(MOD_CONTROL, 0xE8), (std::vector<int>{1}));
    rx().unbind(x);
    rx().unbind(y);
    EXPECT_FALSE(AtomExists(L"Dravik Vantor I STRG+ [2:232]"));
    EXPECT_FALSE(AtomExists(L"Dravik Vantor I STRG+ [2:233]"));
}

TEST_F(SharedHotkeys, AHeldCombinationFailsWithItsTextAndTestsLeaveNothing) {
    HWND holder = rx().window(), a = rx().window();
    ASSERT_TRUE(RegisterHotKey(holder, 0x200, kCtrlAlt, VK_F1));
    EXPECT_EQ(MessageOf([&] { rx().bind(a, 1, kCtrlAlt, VK_F1); }),
              L"Could not register system hotkey for \r\n" + kCtrlAltF1 +
                  L"\r\nAlready registerred by another application?");
    EXPECT_FALSE(AtomExists(kCtrlAltF1));

    // A binding of F2 tests F1 (held) and F3 (free): it keeps F2 either way.
    TSharedHotkey& b = rx().bind(a, 2, kCtrlAlt, VK_F2);
    const int id = b.SysID;
    EXPECT_THROW(b.TestIt(VK_F1, kCtrlAlt), EAbort);
    b.TestIt(VK_F3, kCtrlAlt);
    EXPECT_EQ(b.vKey(), VK_F2);
    EXPECT_EQ(b.SysID, id);
    EXPECT_TRUE(Free(kCtrlAlt, VK_F3));
    EXPECT_FALSE(AtomExists(L"Dravik Vantor I STRG+ALT+F3 [3:114]"));
    EXPECT_EQ(Press(kCtrlAlt, VK_F2), (std::vector<int>{2}));
    UnregisterHotKey(holder, 0x200);
}

TEST_F(SharedHotkeys, AChangedCombinationRegistersAfreshAndLeavesTheOld) {
    HWND a = rx().window();
    TSharedHotkey& b = rx().bind(a, 1, kCtrlAlt, VK_F1);
    b.SetvKey(VK_F4);
    b.RegisterIt();
    EXPECT_TRUE(Free(kCtrlAlt, VK_F1));
    EXPECT_FALSE(AtomExists(kCtrlAltF1));
    EXPECT_EQ(Press(kCtrlAlt, VK_F4), (std::vector<int>{1}));
    // Leaving after the change ends the new registration.
    b.SetvKey(VK_F5);
    b.UnregisterIt();
    EXPECT_TRUE(Free(kCtrlAlt, VK_F4));
    EXPECT_EQ(b.SysID, 0);
}

TEST_F(SharedHotkeys, APlainHotkeyRegistersUnderItsDescriptorAndFreesItsAtom) {
    HWND a = rx().window();
    {
        THotKey hk(L"Routing", a, 0);
        hk.SetvKey('R');
        hk.SetvMod(MOD_CONTROL | MOD_SHIFT);
        hk.RegisterIt();
        EXPECT_NE(hk.SysID, 0);
        EXPECT_EQ(GlobalFindAtomW(u"Routing"), hk.SysID);
        EXPECT_FALSE(Free(MOD_CONTROL | MOD_SHIFT, 'R'));
        // Its tests: a held combination, no key and no window abort
        // silently; a free one leaves nothing registered.
        HWND holder = rx().window();
        ASSERT_TRUE(RegisterHotKey(holder, 0x300, MOD_CONTROL, 'H'));
        EXPECT_THROW(hk.TestIt('H', MOD_CONTROL), EAbort);
        EXPECT_FALSE(Free(MOD_CONTROL | MOD_SHIFT, 'R'));
        EXPECT_THROW(hk.TestIt(0, MOD_CONTROL), EAbort);
        THotKey windowless(L"Status", nullptr, 0);
        EXPECT_THROW(windowless.TestIt('S', MOD_CONTROL), EAbort);
        hk.TestIt('T', MOD_CONTROL);
        EXPECT_TRUE(Free(MOD_CONTROL, 'T'));
        EXPECT_EQ(GlobalFindAtomW(u"Routing"), hk.SysID);
        // Without a key nothing is registered, and that is no error.
        THotKey none(L"None", a, 0);
        none.RegisterIt();
        EXPECT_EQ(none.SysID, 0);
    }
    EXPECT_TRUE(Free(MOD_CONTROL | MOD_SHIFT, 'R'));
    EXPECT_FALSE(AtomExists(L"Routing"));
}

TEST_F(SharedHotkeys, OneDistributorPerProgram) {
    EXPECT_THROW(TfrHotkeyDistributor(), EHotKey);
    EXPECT_EQ(TfrHotkeyDistributor::Instance(), distributor.get());
}

}  // namespace
