// The user's session on an in-process machine, through the Win32 calls:
// hotkeys, global atoms, the keyboard layout, the notification area and
// the built-in shell module.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "com/module.h"
#include "machine/description.h"
#include "simhost/user_session.h"
#include "testmachine/machine.h"
#include "win32/atom.h"
#include "win32/handle.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"
#include "win32/shellapi.h"
#include "win32/wait.h"

namespace {

// Drives Win32 user-session calls on a machine inside the test process and checks them from two
// sides. The program's side is return values, last errors and the messages that drain() takes from
// the thread's queue; the user's side is sim::local_user_session(), which presses keys, clicks
// icons and restarts the shell. Each fixture test gets its own machine and a target window. The
// machine description, set through a global call, selects the keyboard layout and the Windows or
// shell version, so tests that change it put the default back.
class UserSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Created on the test's own thread, so what is posted to this window lands in the queue
        // that drain() reads.
        wnd_ = CreateWindowExW(0, u"Static", u"target", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(wnd_, nullptr);
    }
    void TearDown() override {
        // A test may have destroyed the window itself, as the balloon test does.
        if (IsWindow(wnd_)) DestroyWindow(wnd_);
        // Undoes describe(), so that a version chosen by one test does not stay set after it.
        machine::set_description(machine::Description{});
    }
    // Builds a description from the text alone and sets it whole; nothing is merged with the one
    // set before.
    static void describe(const std::string& text) { machine::set_description(machine::Description::parse(text)); }
    // The messages posted to the thread so far.
    static std::vector<MSG> drain() {
        std::vector<MSG> out;
        // The null window takes in messages for every window of this thread, and PM_REMOVE leaves
        // the queue empty for the next call. Nothing is dispatched, so no window procedure sees
        // these messages.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back(m);
        return out;
    }
    // As a member it is built before SetUp and destroyed after TearDown, so both make their window
    // calls while the machine exists.
    testmachine::Machine machine_;
    HWND wnd_ = nullptr;
};

TEST_F(UserSessionTest, HotkeyIsOnePerCombinationAndAPressPostsItsIdAndKeys) {
    HWND other = CreateWindowExW(0, u"Static", u"other", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(RegisterHotKey(wnd_, 7, MOD_CONTROL | MOD_ALT, VK_F1));
    // MOD_NOREPEAT is not part of the combination: this is still Ctrl+Alt+F1, taken by the first
    // window, and a different window and id do not help.
    EXPECT_FALSE(RegisterHotKey(other, 8, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_F1));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_TRUE(RegisterHotKey(other, 8, MOD_CONTROL | MOD_SHIFT, VK_F1));  // another combination

    ASSERT_TRUE(sim::local_user_session()->press(MOD_CONTROL | MOD_ALT, VK_F1));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, wnd_);
    EXPECT_EQ(got[0].message, WM_HOTKEY);
    EXPECT_EQ(got[0].wParam, 7u);
    // The modifiers are in the low word and the key in the high word: Ctrl|Alt is 3 and VK_F1 is
    // 0x70, which gives 0x00700003.
    EXPECT_EQ(got[0].lParam, MAKELPARAM(MOD_CONTROL | MOD_ALT, VK_F1));
    // The modifiers must match exactly; Alt+F1 is not found through Ctrl+Alt+F1.
    EXPECT_FALSE(sim::local_user_session()->press(MOD_ALT, VK_F1));

    EXPECT_FALSE(UnregisterHotKey(wnd_, 99));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_NOT_REGISTERED);
    ASSERT_TRUE(UnregisterHotKey(wnd_, 7));
    EXPECT_TRUE(RegisterHotKey(other, 9, MOD_CONTROL | MOD_ALT, VK_F1));
    // A destroyed window's registrations go with it.
    DestroyWindow(other);
    // The destroyed window held both combinations, under ids 9 and 8. Registering each one here
    // proves that both were released.
    EXPECT_TRUE(RegisterHotKey(wnd_, 1, MOD_CONTROL | MOD_ALT, VK_F1));
    EXPECT_TRUE(RegisterHotKey(wnd_, 2, MOD_CONTROL | MOD_SHIFT, VK_F1));
}

TEST_F(UserSessionTest, HotkeyArgumentsAreChecked) {
    struct Case {
        HWND hwnd;
        UINT mods;
        UINT vk;
        DWORD error;
    } cases[] = {
        {wnd_, 0x10, 'A', ERROR_INVALID_FLAGS},
        {wnd_, MOD_ALT, 0, ERROR_INVALID_PARAMETER},
        {wnd_, MOD_ALT, 255, ERROR_INVALID_PARAMETER},
        {reinterpret_cast<HWND>(0x1234), MOD_ALT, 'A', ERROR_INVALID_WINDOW_HANDLE},
    };
    // Each case spoils one argument of an otherwise valid call, so the error can be traced to that
    // argument.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(RegisterHotKey(c.hwnd, 1, c.mods, c.vk));
        EXPECT_EQ(GetLastError(), c.error);
    }
    HWND foreign = nullptr;
    std::thread([&] {
        foreign = CreateWindowExW(0, u"Static", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    }).join();
    // The thread ended with its window; a live window of another thread is refused.
    EXPECT_FALSE(RegisterHotKey(foreign, 1, MOD_ALT, 'A'));
    // Two flags hold the other thread in place: registered tells this thread that the combination
    // is taken, and release lets the holder end. Without the wait in the holder, its window would
    // vanish and free the combination before the check.
    std::atomic<bool> registered{false}, release{false};
    std::thread holder([&] {
        HWND w = CreateWindowExW(0, u"Static", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        registered = RegisterHotKey(w, 1, MOD_SHIFT, VK_F1 + 1) != FALSE;
        while (!release) std::this_thread::yield();
    });
    while (!registered && !release) std::this_thread::yield();
    EXPECT_FALSE(RegisterHotKey(wnd_, 1, MOD_SHIFT, VK_F1 + 1));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    release = true;
    // The join must come before the next registration, since it is the end of the thread that
    // frees the combination.
    holder.join();
    // The holder's thread ended: its window and registration are gone.
    EXPECT_TRUE(RegisterHotKey(wnd_, 1, MOD_SHIFT, VK_F1 + 1));
}

TEST_F(UserSessionTest, AtomsAreCountedAndCompareWithoutCase) {
    const ATOM a = GlobalAddAtomW(u"Tavrin Ctrl+Alt+F1");
    // String atoms start at MAXINTATOM (0xC000); smaller values are integer atoms.
    ASSERT_GE(a, MAXINTATOM);
    // Adding the name again in another case returns the same atom and raises its count to two. The
    // find below adds no reference, so two deletes remove it.
    EXPECT_EQ(GlobalAddAtomW(u"TAVRIN ctrl+alt+f1"), a);
    EXPECT_EQ(GlobalFindAtomW(u"tavrin CTRL+ALT+F1"), a);
    WCHAR buf[64];
    EXPECT_EQ(GlobalGetAtomNameW(a, buf, 64), 18u);
    // The spelling of the first add is kept, not that of the later one.
    EXPECT_EQ(std::u16string(buf), u"Tavrin Ctrl+Alt+F1");
    // A buffer of 7 takes 6 characters and the terminator; the name is cut and the call still
    // succeeds.
    EXPECT_EQ(GlobalGetAtomNameW(a, buf, 7), 6u);
    EXPECT_EQ(std::u16string(buf), u"Tavrin");
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomW(u"Tavrin Ctrl+Alt+F1"), a);  // one reference left
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomW(u"Tavrin Ctrl+Alt+F1"), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // GlobalDeleteAtom returns 0 on success and the atom itself on failure, so this third delete
    // has failed.
    EXPECT_EQ(GlobalDeleteAtom(a), a);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // "#123" stands for the integer atom 123. Its name is formed from the number, and the delete
    // below succeeds without a count to lower.
    EXPECT_EQ(GlobalAddAtomW(u"#123"), 123);
    EXPECT_EQ(GlobalAddAtomW(MAKEINTATOM(77)), 77);
    EXPECT_EQ(GlobalGetAtomNameW(123, buf, 64), 4u);
    EXPECT_EQ(std::u16string(buf), u"#123");
    EXPECT_EQ(GlobalDeleteAtom(123), 0);
    // Integer atoms run from 1 to 0xBFFF; 49152 is 0xC000, the first value past them.
    for (const char16_t* bad : {u"", u"#0", u"#49152"}) {
        EXPECT_EQ(GlobalAddAtomW(bad), 0) << base::to_utf8(bad);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A name may have 255 characters at most; the two calls test both sides of that limit.
    EXPECT_EQ(GlobalAddAtomW(std::u16string(256, u'x').c_str()), 0);
    EXPECT_NE(GlobalAddAtomW(std::u16string(255, u'x').c_str()), 0);
}

TEST(KeyboardLayout, GermanNamesAndScanCodesOfTheKeysTheProgramNames) {
    // This test has no fixture to restore the description, so it sets the default, which has the
    // German layout, at its start and again at its end.
    machine::set_description(machine::Description{});
    struct Row {
        UINT vk;
        UINT scan;
        const char16_t* name;
    } rows[] = {
        {VK_CONTROL, 0x1D, u"STRG"},   {VK_SHIFT, 0x2A, u"UMSCHALT"}, {VK_MENU, 0x38, u"ALT"},
        {VK_F1 + 4, 0x3F, u"F5"},          {'A', 0x1E, u"A"},             {'Z', 0x15, u"Z"},
        {VK_RETURN, 0x1C, u"EINGABE"}, {VK_ESCAPE, 0x01, u"ESC"},     {VK_DELETE, 0x53, u"ENTF"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.vk);
        const UINT scan = MapVirtualKeyW(r.vk, MAPVK_VK_TO_VSC);
        EXPECT_EQ(scan, r.scan);
        WCHAR buf[64];
        // For an extended key the _EX mapping has 0xE0 in its high byte, while GetKeyNameTextW
        // wants the scan code from bit 16 and an extended flag in bit 24. F5, not extended,
        // becomes 0x003F0000.
        const UINT ext = MapVirtualKeyW(r.vk, MAPVK_VK_TO_VSC_EX) >> 8 == 0xE0 ? 1u << 24 : 0;
        const int n = GetKeyNameTextW(static_cast<LONG>((scan << 16) | ext), buf, 64);
        EXPECT_EQ(std::u16string(buf, n), r.name);
        EXPECT_EQ(MapVirtualKeyW(scan, MAPVK_VSC_TO_VK), r.vk);
    }
    // The browser and media keys are extended keys without a name.
    for (UINT vk = VK_BROWSER_BACK; vk <= VK_LAUNCH_APP2; ++vk) {
        SCOPED_TRACE(vk);
        const UINT ex = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
        EXPECT_EQ(ex >> 8, 0xE0u);
        EXPECT_EQ(MapVirtualKeyW(ex, MAPVK_VSC_TO_VK), vk);
        WCHAR buf[16];
        // The 0xE0 prefix is masked off because bit 24 already carries it here.
        EXPECT_EQ(GetKeyNameTextW(static_cast<LONG>(((ex & 0xFF) << 16) | (1u << 24)), buf, 16), 0);
    }
    EXPECT_EQ(MapVirtualKeyW(0x07, MAPVK_VK_TO_VSC), 0u);  // no key
    EXPECT_EQ(MapVirtualKeyW('A', MAPVK_VK_TO_CHAR), UINT('A'));
    EXPECT_EQ(MapVirtualKeyW(VK_OEM_4, MAPVK_VK_TO_CHAR), 0xDFu);  // ß
    machine::set_description(machine::Description::parse("[keyboard]\nlayout = 00000409\n"));
    WCHAR buf[16];
    EXPECT_EQ(std::u16string(buf, GetKeyNameTextW(0x1D << 16, buf, 16)), u"Ctrl");
    // On the US layout Z lies at 0x2C; the German row above has it at 0x15, as Y and Z change
    // places.
    EXPECT_EQ(MapVirtualKeyW('Z', MAPVK_VK_TO_VSC), 0x2Cu);
    machine::set_description(machine::Description{});
}

NOTIFYICONDATAW icon_data(HWND hwnd, DWORD size) {
    NOTIFYICONDATAW d{};
    // The size tells the shell which layout of the structure the caller uses. The remaining fields
    // are zero, so strings copied in later without a terminator still end.
    d.cbSize = size;
    d.hWnd = hwnd;
    d.uID = 1;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = WM_APP + 5;
    return d;
}

TEST_F(UserSessionTest, TheShellTakesTheLayoutsOfItsVersion) {
    struct Case {
        const char* version;
        DWORD size;
        bool taken;
    } cases[] = {
        {"4.71", NOTIFYICONDATAW_V1_SIZE, true},  {"4.71", NOTIFYICONDATAW_V2_SIZE, false},
        {"5.0", NOTIFYICONDATAW_V2_SIZE, true},   {"5.0", NOTIFYICONDATAW_V3_SIZE, false},
        {"6.0", NOTIFYICONDATAW_V3_SIZE, true},   {"6.0", sizeof(NOTIFYICONDATAW), false},
        {"6.1", sizeof(NOTIFYICONDATAW), true},   {"6.1", NOTIFYICONDATAW_V2_SIZE, true},
        {"6.1", NOTIFYICONDATAW_V2_SIZE + 4, false},
    };
    // A shell takes its own layout and may take an older one, as 6.1 takes V2, but the size must
    // match a known layout exactly: V2 plus 4 is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.size));
        describe(std::string("[shell]\nversion = ") + c.version + "\n");
        NOTIFYICONDATAW d = icon_data(wnd_, c.size);
        EXPECT_EQ(Shell_NotifyIconW(NIM_ADD, &d), c.taken ? TRUE : FALSE);
        // Deleting removes the icon of an accepted case, so the next case can add the same window
        // and id. A refused size is refused here too.
        EXPECT_EQ(Shell_NotifyIconW(NIM_DELETE, &d), c.taken ? TRUE : FALSE);
    }
    EXPECT_EQ(NOTIFYICONDATAW_V1_SIZE, 168u);
    EXPECT_EQ(NOTIFYICONDATAW_V2_SIZE, 952u);
    // V3 adds a 16-byte GUID to V2: 952 + 16 = 968.
    EXPECT_EQ(NOTIFYICONDATAW_V3_SIZE, 968u);
}

TEST_F(UserSessionTest, IconTipBalloonAndClicksReachTheSessionAndTheWindow) {
    NOTIFYICONDATAW d = icon_data(wnd_, NOTIFYICONDATAW_V2_SIZE);
    NOTIFYICONDATAW balloon = d;
    // With only NIF_INFO set, the modify brings the balloon and leaves the tip alone, which is
    // checked below.
    balloon.uFlags = NIF_INFO;
    std::u16string(u"Karte 1").copy(balloon.szInfoTitle, 7);
    std::u16string(u"Takt verloren").copy(balloon.szInfo, 13);
    balloon.dwInfoFlags = NIIF_WARNING;
    balloon.uTimeout = 10000;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &balloon));  // no icon yet
    EXPECT_TRUE(sim::local_user_session()->icons().empty());

    for (size_t i = 0; i < 127; ++i) d.szTip[i] = u'a' + i % 26;
    d.szTip[127] = u'Z';  // unterminated: cut to 127
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &balloon));
    auto icons = sim::local_user_session()->icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip.size(), 127u);
    // Index 126 is the last character kept: 126 % 26 is 22, the letter w, and the Z at 127 is
    // dropped.
    EXPECT_EQ(icons[0].tip.back(), u'a' + 126 % 26);
    EXPECT_EQ(icons[0].balloon.title, u"Karte 1");
    EXPECT_EQ(icons[0].balloon.text, u"Takt verloren");
    EXPECT_EQ(icons[0].balloon.flags, NIIF_WARNING);
    EXPECT_EQ(icons[0].balloon.timeout, 10000u);

    // Empties the queue so that only the click's messages are counted.
    drain();
    ASSERT_EQ(sim::local_user_session()->click(0, true), 0u);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, WM_APP + 5);
    EXPECT_EQ(got[0].wParam, 1u);
    EXPECT_EQ(got[0].lParam, LPARAM(WM_RBUTTONDOWN));
    EXPECT_EQ(got[1].lParam, LPARAM(WM_RBUTTONUP));

    // While the shell restarts, calls fail; afterwards the icons are gone.
    sim::local_user_session()->restart_shell(1500);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    // Longer than the 1500 ms restart, so the shell is back when the icons are read.
    Sleep(1600);  // machine time
    EXPECT_TRUE(sim::local_user_session()->icons().empty());
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    DestroyWindow(wnd_);
    EXPECT_TRUE(sim::local_user_session()->icons().empty());
}

TEST_F(UserSessionTest, TheIconsVersionShapesItsCallbackMessages) {
    struct Case {
        UINT version;
        bool right;
        std::vector<LPARAM> lparams;
    } cases[] = {
        {0, false, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {NOTIFYICON_VERSION, false, {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}},
        {NOTIFYICON_VERSION, true, {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}},
        {NOTIFYICON_VERSION_4, true,
         {MAKELPARAM(WM_RBUTTONDOWN, 1), MAKELPARAM(WM_RBUTTONUP, 1), MAKELPARAM(WM_CONTEXTMENU, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NOTIFYICONDATAW d = icon_data(wnd_, sizeof(NOTIFYICONDATAW));
        ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
        d.uVersion = c.version;
        // The version belongs to an icon that exists, so it is set after the add. Under version 4
        // the high word of lParam carries the icon's id: WM_CONTEXTMENU (0x7B) for icon 1 arrives
        // as 0x1007B.
        EXPECT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &d));
        drain();
        ASSERT_EQ(sim::local_user_session()->click(0, c.right), 0u);
        std::vector<LPARAM> got;
        for (const MSG& m : drain()) got.push_back(m.lParam);
        EXPECT_EQ(got, c.lparams);
        // Without this the next case's add would meet the same window and id and fail.
        EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    }
    NOTIFYICONDATAW d = icon_data(wnd_, sizeof(NOTIFYICONDATAW));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_SETVERSION, &d));  // no such icon
    // click() returns its error code directly; with no icon left, index 0 is out of range.
    EXPECT_EQ(sim::local_user_session()->click(0, false), ERROR_INVALID_PARAMETER);
}

TEST_F(UserSessionTest, Shell32ModuleAnswersTheMachinesShellVersion) {
    struct Case {
        const char* description;
        DWORD major, minor;
    } cases[] = {
        {"[windows]\nmajor = 6\nminor = 1\nbuild = 7601\n", 6, 1},
        {"[windows]\nmajor = 5\nminor = 1\nbuild = 2600\n", 6, 0},
        {"[windows]\nmajor = 5\nminor = 0\nbuild = 2195\n", 5, 0},
        {"[windows]\nmajor = 4\nminor = 10\nbuild = 1998\n", 4, 72},
        {"[shell]\nversion = 4.71\n", 4, 71},
    };
    // The shell's version follows from the Windows version but need not equal it: Windows 5.1
    // answers 6.0 and 4.10 answers 4.72. A [shell] entry names it directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        describe(c.description);
        HMODULE h = LoadLibraryW(u"SHELL32.DLL");
        ASSERT_NE(h, nullptr);
        auto get = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(h, "DllGetVersion"));
        ASSERT_NE(get, nullptr);
        EXPECT_EQ(GetProcAddress(h, "Shell_NotifyIconW"), nullptr);
        DLLVERSIONINFO v{};
        // cbSize is still 0 here; the caller must fill it in before the call is accepted.
        EXPECT_EQ(get(&v), E_INVALIDARG);
        v.cbSize = sizeof v;
        ASSERT_EQ(get(&v), S_OK);
        EXPECT_EQ(v.dwMajorVersion, c.major);
        EXPECT_EQ(v.dwMinorVersion, c.minor);
        EXPECT_EQ(v.dwPlatformID, DLLVER_PLATFORM_NT);
        EXPECT_TRUE(FreeLibrary(h));
        // The one load was matched by the first free, so a second must fail; each case therefore
        // loads the module anew.
        EXPECT_FALSE(FreeLibrary(h));
    }
}

}  // namespace
