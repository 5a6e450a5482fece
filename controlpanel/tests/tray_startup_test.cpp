// The tray program's start on the in-process machine: the service's state,
// the cards a user meets at start, their publication by the engine, and
// the end with the last card.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "controlpanel/TbMainHooks.h"
#include "kernel/io_interface.h"
#include "tavrinzx8/coreif.h"
#include "simhost/user_session.h"
#include "support/tray_cards.h"
#include "support/tray_machine.h"
#include "win32/message.h"

namespace {

using cptest::TrayMachine;
using ui::DialogIcon;

const std::wstring kErrorCaption = L"Dravik Vantor I Manager Error";

ui::ScriptedDialogs::Match Box(std::wstring caption, std::wstring text, DialogIcon icon) {
    ui::ScriptedDialogs::Match m;
    m.caption = std::move(caption);
    m.text = std::move(text);
    m.icon = icon;
    return m;
}
ui::DialogResult Answer(int result) { return ui::DialogResult{result, {}}; }
ui::ScriptedDialogs::Match ErrorBox(std::wstring text) { return Box(kErrorCaption, std::move(text), DialogIcon::error); }

const wchar_t kNoConnection[] = L"Service Fehler. Konnte keine Verbindung zu Dravik Core Interface herstellen.";
const wchar_t kRebootQuestion[] =
    L"Die f\u00fcr Anwendungen verf\u00fcgbaren Systemresourcen Ihres Computers mussten erh\u00f6ht werden. Windows "
    L"muss neu gestartet werden, um die \u00c4nderungen zu \u00fcbernehmen. Dravik Vantor I Manager kann erst nach "
    L"einem Windows Neustart erfolgreich ausgef\u00fchrt werden.\r\nM\u00f6chten Sie den Windows Neustart jetzt "
    L"durchf\u00fchren?";

TEST_F(TrayMachine, ServiceStatesGiveTheirBoxesInOrder) {
    struct Case {
        DWORD state;
        std::vector<std::wstring> boxes;
        int rebootAnswer;  // 0: no question
    };
    const Case cases[] = {
        {0, {L"Service Fehler. Status unbekannt."}, 0},
        {0x80010000, {kNoConnection}, 0},
        {0x80020000, {L"Service Fehler. Konnte Session Notification Changes nicht initialisieren."}, 0},
        {0x80040000, {L"Service Fehler. Konnte sich nicht f\u00fcr Session Notification Changes registrieren."}, 0},
        {0x80080000, {L"Service Fehler. Ausnahme aufgetreten."}, 0},
        {0x80018001, {kNoConnection}, IDNO},
        {0x80018001, {kNoConnection}, IDYES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.state << " answer " << c.rebootAnswer);
        SetServiceState(c.state);
        win32::clear_shutdown_requests();
        ui::DialogScript script;
        for (const std::wstring& b : c.boxes) script.expect(ErrorBox(b), Answer(IDOK));
        if (c.rebootAnswer) {
            auto q = Box(L"Information", kRebootQuestion, DialogIcon::information);
            q.buttons = std::vector<int>{IDYES, IDNO};
            script.expect(q, Answer(c.rebootAnswer));
        }
        // No card: past the check the program ends at its state check.
        EXPECT_FALSE(Start());
        EXPECT_EQ(Form() != nullptr, c.rebootAnswer == 0) << "the program goes on past the check";
        const auto requests = win32::shutdown_requests();
        if (c.rebootAnswer == IDYES) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].flags, EWX_FORCE | EWX_REBOOT);
        } else {
            EXPECT_TRUE(requests.empty());
        }
        program_.reset();
        EXPECT_EQ(script.shown().size(), c.boxes.size() + (c.rebootAnswer ? 1 : 0));
    }
}

TEST_F(TrayMachine, CardsArePublishedInNameOrderAndTheLastRemovalEndsTheProgram) {
    ASSERT_EQ(m_.plug(0, 0x4780), 0);  // Tavrin ZX8
    ASSERT_EQ(m_.plug(1, 0x4980), 0);  // Tavrin 8
    ASSERT_TRUE(Start());
    EXPECT_FALSE(bTerminate);
    {
        const auto icons = sim::local_user_session()->icons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].tip, base::to_u16(kTrayTip));
    }
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstActiveCards->size() == 2; }));
    EXPECT_EQ(Names(Form()->lstCards.get()), Names(Form()->lstActiveCards.get()));
    const auto names = Names(Form()->lstActiveCards.get());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_LT(names[0], names[1]);
    EXPECT_NE(names[0].find(L"Tavrin 8"), std::wstring::npos);
    for (TCardInst* c : *Form()->lstActiveCards) {
        EXPECT_TRUE(c->bPublished);
        EXPECT_NE(c->hDsm2, 0u);
    }
    // A third card arrives while the program runs.
    ASSERT_EQ(m_.plug(2, 0x4982, 0xFC), 0);
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstActiveCards->size() == 3; }));
    ASSERT_EQ(WhilePumping([] { return cptest::PullCard(0); }), 0);
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstCards->size() == 2 && Form()->lstActiveCards->size() == 2; }));
    EXPECT_FALSE(bTerminate);
    ASSERT_EQ(WhilePumping([] { return cptest::PullCard(1); }), 0);
    ASSERT_EQ(WhilePumping([] { return cptest::PullCard(2); }), 0);
    ASSERT_TRUE(PumpUntil([&] { return bTerminate; }));
    EXPECT_TRUE(Form()->lstCards->empty());
    EXPECT_TRUE(Form()->lstActiveCards->empty());
}

// A logoff asks the form, which agrees without ending; the end of the
// session then ends the program's loop and takes its icon.
TEST_F(TrayMachine, TheFormAgreesToALogoffAndEndsWithTheSession) {
    ASSERT_EQ(m_.plug(0, 0x4780), 0);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstActiveCards->size() == 1; }));
    EXPECT_EQ(SendMessageW(Form()->Handle(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
    ui::process_messages();
    EXPECT_FALSE(bTerminate);
    // Every window of the process is asked, then told the session ends.
    EXPECT_TRUE(win32::deliver_end_session(ENDSESSION_LOGOFF, false));
    ASSERT_TRUE(bTerminate);
    program_->Run();
    EXPECT_FALSE(program_->IconAdded());
    EXPECT_TRUE(sim::local_user_session()->icons().empty());
}

// A card object in the library's layout, as its event 1 hands it over.
struct CardObject {
    explicit CardObject(const char* name, uint32_t state, int32_t minor) {
        card.Name[0] = static_cast<uint8_t>(std::strlen(name));
        std::memcpy(card.Name + 1, name, card.Name[0]);
        card.InitInfo.State = state;
        card.InitInfo.StateMinor = minor;
        card.InitInfo.StateMajor = 0x0000C001;
        card.InitInfo.Stage = 4;
        std::strcpy(card.InitInfo.StateMsg, "Start \xfc");
    }
    TCardIfc card{};
};

// The state check's two kinds of text, for card objects in the failed
// state listed beside a real card: a code's own box, and the general one
// for a code without a box (-11) with the record's message, status and stage.
TEST_F(TrayMachine, FailedCardsAreReportedByTheirCode) {
    ASSERT_EQ(m_.plug(0, 0x4980), 0);
    auto form = std::make_unique<TfrmMain>();
    ASSERT_TRUE(PumpUntil([&] { return form->lstCards->size() == 1; }));
    CardObject noIrq("Tavrin ZX8", dcif_cis_Failed, -26), other("Tavrin 8+", dcif_cis_Failed, -11);
    form->OnDcifAddHw(&noIrq.card, 0);
    form->OnDcifAddHw(&other.card, 0);
    ASSERT_EQ(Names(form->lstCards.get()), (std::vector<std::wstring>{L"Tavrin 8", L"Tavrin 8+", L"Tavrin ZX8"}));
    dialogs_.expect(ErrorBox(L"Initialization of \"Tavrin 8+\" FAILED.\r\nStart \u00fc\r\nStateMajor: "
                             L"0000C001\r\nStateMinor: -11\r\nStage: 4"),
                    Answer(IDOK));
    dialogs_.expect(Box(L"Dravik Vantor I Initialisierungsfehler",
                        L"Die Hardware von  \"Tavrin ZX8\"  konnte nicht initialisiert werden. \r\nDer Interrupt "
                        L"Request der Hardware bleibt unerkannt.\r\nKeine Audiofunktionen auf diesem Ger\u00e4t "
                        L"verf\u00fcgbar.",
                        DialogIcon::error),
                    Answer(IDOK));
    form->CheckStates();
    EXPECT_FALSE(bTerminate);
    form->OnDcifRemoveHw(&noIrq.card, 0);
    form->OnDcifRemoveHw(&other.card, 0);
    EXPECT_EQ(Names(form->lstCards.get()), std::vector<std::wstring>{L"Tavrin 8"});
}

// A card pulled out while its arrival still waits in the form's queue: its
// handle reaches no card when the arrival runs, and the removal that follows
// drops it without a box; the program runs on with the other card. A card
// whose configuration cannot be read and which stays is reported, from the
// message loop a moment later, and not listed.
TEST_F(TrayMachine, AnUnreadableCardIsReportedUnlessItsRemovalFollows) {
    ASSERT_EQ(m_.plug(0, 0x4980), 0);
    ASSERT_EQ(m_.plug(1, 0x4780), 0);
    const auto enabled = [] {
        size_t n = 0;
        for (const auto& i : kernel::io::interfaces(GUID_DEVINTERFACE_COREIF)) n += i.enabled;
        return n;
    };
    ASSERT_EQ(enabled(), 2u);
    // The arrivals are queued while the form is made; nothing runs them yet.
    auto form = std::make_unique<TfrmMain>();
    std::atomic<bool> pulled{false};
    std::thread pull([&] {
        cptest::PullCard(1);
        pulled = true;
    });
    for (int i = 0; i < 2000 && enabled() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(enabled(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the card's instance goes after its interface
    ASSERT_TRUE(PumpUntil([&] { return pulled.load(); }));
    pull.join();
    // Past the report's delay: no box (the script fails on any), only the
    // card that stays.
    for (const auto past = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < past;) {
        ui::process_messages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(dialogs_.shown().empty());
    EXPECT_EQ(Names(form->lstCards.get()), std::vector<std::wstring>{L"Tavrin 8"});

    // A handle that answers no configuration (an event's), for a card that stays.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    HNTFY_NAME ntfy{nullptr, h};
    CardObject unreadable("Tavrin 8+", dcif_cis_Active, 1);
    unreadable.card.Ntfy = &ntfy;
    form->OnDcifAddHw(&unreadable.card, 0);
    EXPECT_TRUE(dialogs_.shown().empty()) << "the box waits for a removal that may follow";
    dialogs_.expect(ErrorBox(L"OnDcifAddHW: Read Configuration of Tavrin 8+ FAILED."), Answer(IDOK));
    EXPECT_TRUE(PumpUntil([&] { return dialogs_.pending() == 0; }, 5000));
    EXPECT_EQ(Names(form->lstCards.get()), std::vector<std::wstring>{L"Tavrin 8"});
    CloseHandle(h);
}

// A real card whose start failed (its interrupt held off in the card
// model) beside one that runs: the library announces it from its start's
// record, and the start-up shows the box for -26 under its caption.
TEST_F(TrayMachine, ACardWhoseStartFailedGetsTheBoxForItsCode) {
    ASSERT_EQ(m_.plug(0, 0x4980), 0);
    ASSERT_EQ(cptest::PlugFaultyCard(m_, 1, 0x4780, cptest::CardFault::no_block_interrupts), 0);
    ui::DialogScript script;
    script.expect(Box(L"Dravik Vantor I Initialisierungsfehler",
                      L"Die Hardware von  \"Tavrin ZX8\"  konnte nicht initialisiert werden. \r\nDer Interrupt "
                      L"Request der Hardware bleibt unerkannt.\r\nKeine Audiofunktionen auf diesem Ger\u00e4t "
                      L"verf\u00fcgbar.",
                      DialogIcon::error),
                  Answer(IDOK));
    ASSERT_TRUE(Start());
    EXPECT_EQ(script.shown().size(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstActiveCards->size() == 1; }));
    ASSERT_EQ(Names(Form()->lstCards.get()), (std::vector<std::wstring>{L"Tavrin 8", L"Tavrin ZX8"}));
    const TCardInst* failed = Form()->lstCards->back();
    EXPECT_EQ(failed->CardIfc()->InitInfo.State, uint32_t(dcif_cis_Failed));
    EXPECT_EQ(failed->CardIfc()->InitInfo.StateMinor, -26);
    EXPECT_FALSE(failed->bPublished);
    // Pulled, the failed card leaves the list; the running one stays.
    ASSERT_EQ(WhilePumping([] { return cptest::PullCard(1); }), 0);
    ASSERT_TRUE(PumpUntil([&] { return Form()->lstCards->size() == 1; }));
    EXPECT_EQ(Names(Form()->lstActiveCards.get()), std::vector<std::wstring>{L"Tavrin 8"});
    EXPECT_FALSE(bTerminate);
}

// Cards in firmware-update-only mode, neither first in the list: one
// question names both; No runs on. ForceFwUpload on one asks the other.
class FirmwareQuestion : public TrayMachine, public testing::WithParamInterface<bool> {};

TEST_P(FirmwareQuestion, NamesTheWaitingCards) {
    {
        const bool force = GetParam();
        auto& m = m_;
        if (force) SetCardValue(2, u"ForceFwUpload", 1);
        ASSERT_EQ(m.plug(0, 0x4980), 0);        // Tavrin 8: active, first by name
        ASSERT_EQ(m.plug(1, 0x4982, 0x02), 0);  // Tavrin 8 DIDI at an old revision
        ASSERT_EQ(m.plug(2, force ? 0x4981 : 0x4982, 0x02), 0);
        ui::DialogScript script;
        std::wstring names;
        auto q = [&] {
            ui::ScriptedDialogs::Match m;
            m.caption = L"Error";
            m.icon = DialogIcon::error;
            m.buttons = std::vector<int>{IDYES, IDNO};
            return m;
        }();
        script.expect(q, Answer(IDNO));
        ASSERT_TRUE(Start());
        const auto shown = script.shown();
        ASSERT_EQ(shown.size(), 1u);
        std::vector<std::wstring> waiting;
        for (TCardInst* c : *Form()->lstCards)
            if (c->CardIfc()->InitInfo.State == dcif_cis_ActiveForUpdate) waiting.push_back(cardifc::Name(*c->CardIfc()));
        ASSERT_EQ(waiting.size(), 2u);
        EXPECT_NE(Names(Form()->lstCards.get()).front(), waiting[0]);
        const std::wstring list = L"\"" + waiting[0] + L"\", \"" + waiting[1] + L"\"";
        EXPECT_EQ(shown[0].text,
                  force ? L"Die Firmware der " + list +
                              L" soll aktualisiert werden.\r\nM\u00f6chten Sie die Aktualisierung jetzt "
                              L"durchf\u00fchren?"
                        : L"Die Firmware der " + list +
                              L" ist nicht mit der aktuellen Treiberversion kompatibel.\r\nM\u00f6chten Sie jetzt "
                              L"die notwendige Aktualisierung der Firmware durchf\u00fchren?");
        EXPECT_FALSE(bTerminate);
    }
}
INSTANTIATE_TEST_SUITE_P(NeededAndForced, FirmwareQuestion, testing::Bool());

}  // namespace
