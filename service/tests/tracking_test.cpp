// Card tracking and the start of the manager application: card and session
// events over the machine's real processes and sessions.
#include <gtest/gtest.h>

#include "service/DvAudioService.h"
#include "service/sesntfy.h"
#include "service/svcFNs.h"
#include "support/svc_fixture.h"

namespace {

using namespace svc_test;

// The scenario loop has a case for each operation except the four session ones, which reach
// session_step through its default branch. A new operation without a case of its own would end up
// there and be run as an unlock.
enum class Op { card, logon, logoff, lock, unlock, prestart, remove_app, restore_app, expect };

// One flat record for all operations, of which each reads just its own fields. The order of the
// first four matters, since card() fills them by position.
struct Step {
    Op op;
    uintptr_t card = 0;
    DWORD event = 0;
    uint32_t code = 0;
    const char* folder = nullptr;  // prestart: the stand-in's folder
    // expect: the manager application's processes in the console session,
    // all listed processes, the supported cards.
    int app_in_console = 0, listed = 0, cards = 0;
};

// The default code is one the service supports; the scenarios use "1234" for one it does not. This
// function hides svc_test::card here, so the fixture's function has to be called with its
// namespace.
Step card(uintptr_t h, DWORD ev, uint32_t code = product("4980")) { return {Op::card, h, ev, code}; }
Step session(Op op) { return {op}; }
// The folder lies below the test root. "app" gives the very path of the manager application, while
// another folder gives a program with the same file name and a different path. The pointer is
// kept, so pass a literal.
Step prestart(const char* folder) {
    Step s{Op::prestart};
    s.folder = folder;
    return s;
}
// The first number is part of the second: expect(0, 1, 1) means that one process is listed, but it
// is not the manager application in the console session.
Step expect(int app_in_console, int all, int cards) {
    Step s{Op::expect};
    s.app_in_console = app_in_console;
    s.listed = all;
    s.cards = cards;
    return s;
}

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

class TrackingTest : public SvcFixture {
protected:
    // Session events the module's handler has seen.
    static int session_events() { return logged_count(L"SesNtfyCallback: WTS_EV_"); }

    void session_step(Op op) {
        // Counted before the step: its events may be handled before it returns.
        const int before = session_events();
        // Also taken before the step, so that a decision made while the session call is still
        // running is counted as new.
        const int decisions = logged_count(L"SesNtfyCallback: Found") + logged_count(L"SesNtfyCallback: NO");
        // A logoff shows up as three session events in the log, the other operations as one.
        int events = 1;
        bool ok = false;
        switch (op) {
            case Op::logon: ok = win32::sessions::logon(); break;
            case Op::logoff: ok = win32::sessions::logoff(); events = 3; break;
            case Op::lock: ok = win32::sessions::lock(); break;
            default: ok = win32::sessions::unlock(); break;
        }
        ASSERT_TRUE(ok);
        // The comparison is for equality, so a surplus event also fails the step once the two
        // seconds are over, unless the wait saw the right number first.
        ASSERT_TRUE(eventually([&] { return session_events() == before + events; }));
        // Logon and unlock decide whether to start.
        if (op == Op::logon || op == Op::unlock) {
            // The handler logs either "Found" or "NO" after it has logged the event. Going on
            // before that line would let the next card step change the card list while the
            // decision is still open.
            ASSERT_TRUE(eventually([&] {
                return logged_count(L"SesNtfyCallback: Found") + logged_count(L"SesNtfyCallback: NO") == decisions + 1;
            }));
        }
    }

    void prestart_in_console(const char* folder) {
        const auto path = stand_in(folder);
        HANDLE token;
        // This needs a user at the console, so a prestart step cannot follow a logoff directly.
        ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
        STARTUPINFOW si;
        GetStartupInfoW(&si);
        PROCESS_INFORMATION pi{};
        const std::u16string app = base::to_u16(path.string());
        ASSERT_TRUE(CreateProcessAsUserW(token, app.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                         nullptr, nullptr, &si, &pi));
        // The program keeps running without these handles. Left open, they would fail the handle
        // count in TearDown.
        CloseHandle(token);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }

    void check(const Step& s) {
        const std::u16string app = base::to_u16(app_.string());
        // Read at check time, because a logoff and logon can change the console session during a
        // scenario.
        const DWORD console = WTSGetActiveConsoleSessionId();
        const auto counts = [&] {
            int in_console = 0;
            const auto all = listed();
            // The full path has to match as well as the session, which is how a copy in another
            // folder stays out of the first number.
            for (const Listed& l : all)
                if (l.image == app && l.session == console) ++in_console;
            return std::pair<int, int>(in_console, static_cast<int>(all.size()));
        };
        // A start from a session event finishes on the session thread.
        eventually([&] { return counts() == std::make_pair(s.app_in_console, s.listed); });
        // The result of the wait is not used: comparing again here prints both pairs of numbers
        // when they differ.
        EXPECT_EQ(counts(), std::make_pair(s.app_in_console, s.listed));
        // Needs no wait, since raise runs the card callback before it returns.
        EXPECT_EQ(SupportedCardCount(), s.cards);
    }
};

TEST_F(TrackingTest, CardAndSessionScenarios) {
    // In the failed start, for example, the program file is gone when card 1 arrives: the card
    // counts but nothing runs, (0, 0, 1). With the file back, event 7 for the same handle leaves
    // the count at 1 and starts the program, (1, 1, 1). In the removal case, card 2 was not
    // listed, so its removal changes nothing; card 1 then takes the count to 0 while the program
    // stays open.
    const Scenario scenarios[] = {
        {"card added with a user at the console", {card(1, dcifev_pnp_AddHw), expect(1, 1, 1)}},
        {"one card by event 1 then event 7",
         {card(1, dcifev_pnp_AddHw), card(1, dcifev_pnp_HwAvailable), expect(1, 1, 1)}},
        {"the same name in another folder runs", {prestart("other"), card(1, dcifev_pnp_AddHw), expect(0, 1, 1)}},
        {"a logoff ends the program of its session; the next session gets its own",
         {prestart("app"), session(Op::logoff), session(Op::logon), expect(0, 0, 0), card(1, dcifev_pnp_AddHw),
          expect(1, 1, 1)}},
        {"logon without cards", {session(Op::logoff), session(Op::logon), expect(0, 0, 0)}},
        {"an unsupported card and its removal",
         {card(1, dcifev_pnp_AddHw, product("1234")), expect(0, 0, 0), card(1, dcifev_pnp_RemoveHw), expect(0, 0, 0)}},
        {"removal of a card never listed",
         {card(1, dcifev_pnp_AddHw), card(2, dcifev_pnp_RemoveHw), card(1, dcifev_pnp_HwUnAvailable),
          expect(1, 1, 0)}},
        {"no user at the console, then a logon",
         {session(Op::logoff), card(1, dcifev_pnp_AddHw), expect(0, 0, 1), session(Op::logon), expect(1, 1, 1)}},
        {"lock and unlock start a closed program again",
         {card(1, dcifev_pnp_AddHw), expect(1, 1, 1), session(Op::lock), {Op::remove_app}, {Op::restore_app},
          session(Op::unlock), expect(1, 1, 1)}},
        {"a failed start, then a retry on the next event",
         {{Op::remove_app}, card(1, dcifev_pnp_AddHw), expect(0, 0, 1), {Op::restore_app},
          card(1, dcifev_pnp_HwAvailable), expect(1, 1, 1)}},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.what);
        // All scenarios share one fixture, so the sessions are started anew here and the module is
        // connected and released once per scenario.
        win32::sessions::boot();
        ASSERT_TRUE(ConnectDvCoreIf());
        ASSERT_TRUE(sesntfy_Init(capture));
        // The false asks for delivery on the session thread. A synchronous client would wait for
        // sesntfy_CheckSynchronize, which this test does not call.
        const TSesNtfyClientInfo client{{nullptr, TDvAudioService::SesNtfyCallback}, false, 0};
        ASSERT_TRUE(sesntfy_RegisterCallback(client));
        for (const Step& s : sc.steps) {
            switch (s.op) {
                case Op::card: {
                    const DCIF_CARD_INFO info = svc_test::card("ZX8", s.code);
                    core_.raise(s.card, s.event, info);
                    break;
                }
                case Op::prestart: prestart_in_console(s.folder); break;
                case Op::remove_app:
                    // The running copies are ended before the file goes, so the scenario has
                    // neither a process to find nor a program to start.
                    end_listed();
                    std::filesystem::remove(app_);
                    break;
                case Op::restore_app: stand_in("app"); break;
                case Op::expect: check(s); break;
                default: session_step(s.op); break;
            }
            // A failed ASSERT in a helper returns from that helper alone. Breaking out of the
            // steps, and not returning, still lets the clean-up below run.
            if (HasFatalFailure()) break;
        }
        EXPECT_TRUE(sesntfy_UnRegisterCallback(client));
        sesntfy_Done();
        DisconnectDvCoreIf();
        // Disconnecting empties the card list by itself; most scenarios raise no removal before
        // it.
        EXPECT_EQ(SupportedCardCount(), 0);
        // Started programs outlive the connection and would otherwise be counted in the next
        // scenario.
        end_listed();
    }
}

// The card events log their handle as Windows prints a pointer.
TEST_F(TrackingTest, CardEventsLogTheHandleAsWindowsPrintsIt) {
    ASSERT_TRUE(ConnectDvCoreIf());
    const DCIF_CARD_INFO info = svc_test::card("ZX8", product("4980"));
    // Neither handle was added before, so the count in both texts is 0. 0xBEEF shows the padding
    // to sixteen digits in capitals, and the second handle is wider than 32 bits, so a shortened
    // value would show.
    core_.raise(0xBEEF, dcifev_pnp_RemoveHw, info);
    core_.raise(0x12345678ABCDull, dcifev_pnp_HwUnAvailable, info);
    DisconnectDvCoreIf();
    EXPECT_TRUE(logged(L"DvCoreIfCallback: dcifev_pnp_RemoveHw 0x000000000000BEEF. 0 supported cards now."));
    EXPECT_TRUE(logged(L"DvCoreIfCallback: dcifev_pnp_HwUnAvailable 0x000012345678ABCD. 0 supported cards now."));
}

TEST_F(TrackingTest, ProcessHelpersFindByFileNameWithoutCase) {
    prestart_in_console("x");
    std::vector<TProcInfoLite> all;
    // With -1 the session does not matter: the process found here runs in session 1.
    GetProcessList(all, -1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Session, 1u);
    std::wstring path;
    ASSERT_TRUE(GetProcessImagePath(all[0].Id, path));
    // The list holds the full path, the same text that the lookup by id gives.
    EXPECT_EQ(path, all[0].Name);
    // The folder is dropped, the blanks around the name are trimmed and case is ignored, so this
    // matches the running TavrinZX8m. The next line asks for the right name in the wrong session
    // and gets -1.
    EXPECT_EQ(FindProcess(L"C:\\Somewhere\\  tavrinzx8m ", 1), 1);
    EXPECT_EQ(FindProcess(L"TavrinZX8m", 2), -1);
    EXPECT_EQ(FindProcess(L"other", -1), -1);
    EXPECT_FALSE(GetProcessImagePath(0x7ffffff0, path));
}

}  // namespace
