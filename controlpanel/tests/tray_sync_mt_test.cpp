// The hand-over of the libraries' callbacks to the GUI thread: card and
// value events from other threads while a handler runs a nested message
// loop, a raising handler, and card objects that the library frees after
// their removal's callback returned (AddressSanitizer sees any later read).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controlpanel/TbMainHooks.h"
#include "shared/Exception.h"
#include "support/tray_machine.h"

namespace {

using cptest::TrayMachine;

// The program's form that notes every change of its published cards, as
// the card menu it rebuilds would show it: "+id" published, "-id" withdrawn.
class RecordingForm : public TfrmMain {
public:
    void RebuildCardMenu() override {
        TfrmMain::RebuildCardMenu();
        if (inHandler) log.push_back("nested!");
        std::vector<int> now;
        for (TCardInst* c : *lstActiveCards) now.push_back(c->CardIfc()->CardId);
        for (int id : now)
            if (std::find(shown.begin(), shown.end(), id) == shown.end()) log.push_back("+" + std::to_string(id));
        for (int id : std::vector<int>(shown))
            if (std::find(now.begin(), now.end(), id) == now.end()) log.push_back("-" + std::to_string(id));
        shown = now;
        if (!log.empty() && log.back() == "+3" && !nestedOnce) {
            // The first publication of card 3 runs the messages itself.
            nestedOnce = true;
            inHandler = true;
            for (int i = 0; i < 50; ++i) {
                ui::process_messages();
                Sleep(1);
            }
            inHandler = false;
        }
        if (!log.empty() && log.back() == "-5" && ++withdrawn5 == 4) throw Exception(L"card 5 refused");
    }
    std::vector<std::string> log;
    std::vector<int> shown;
    bool inHandler = false, nestedOnce = false;
    int withdrawn5 = 0;
};

// A card object the test's "library" owns and frees after its removal.
std::unique_ptr<TCardIfc> NewCard(int id) {
    auto c = std::make_unique<TCardIfc>();
    std::memset(c.get(), 0, sizeof *c);
    const std::string name = "Dravik Vantor I " + std::string(1, char('A' + id / 26)) + char('a' + id % 26);
    c->Name[0] = static_cast<uint8_t>(name.size());
    std::memcpy(c->Name + 1, name.data(), name.size());
    c->CardId = id;
    c->InitInfo.State = dcif_cis_Active;
    return c;
}

DSM2_EVINF Instance(uint32_t handle) {
    DSM2_EVINF e{};
    e.instance.instance = handle;
    return e;
}

using Mt = TrayMachine;

TEST_F(Mt, CallbacksFromOtherThreadsRunOnceInArrivalOrder) {
    constexpr int kCards = 40;
    ui::application();
    auto form = std::make_unique<RecordingForm>();
    ASSERT_FALSE(bTerminate);
    dialogs_.expect(cptest::TrayMachine::ErrorBoxMatch(L"card 5 refused"), ui::DialogResult{IDOK, {}});
    std::atomic<bool> done{false};
    std::atomic<int> events{0};
    std::vector<std::unique_ptr<TCardIfc>> cards(kCards);
    for (int i = 0; i < kCards; ++i) cards[i] = NewCard(i);
    // The core interface's thread and the engine's, each in its own order.
    std::thread library([&] {
        auto dcif = [&](int i, DWORD ev) {
            TfrmTbMain::OnDcifEvent(form.get(), cards[i].get(), ev, nullptr);
            ++events;
        };
        auto dsm2 = [&](int i, TDSM2_EVENT ev) {
            TfrmTbMain::OnDsm2Event(form->EngineUserValue(), cards[i].get(), ev, Instance(1000 + i));
            ++events;
        };
        for (int i = 0; i < kCards; ++i) {
            // The engine announces every odd card before the core interface lists it.
            if (i % 2) dsm2(i, TDSM2_EVENT::dsm2_ev_pnp_AddHw);
            dcif(i, dcifev_pnp_AddHw);
            if (i % 2 == 0) dsm2(i, TDSM2_EVENT::dsm2_ev_pnp_AddHw);
        }
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < kCards; ++i) {
                dsm2(i, TDSM2_EVENT::dsm2_ev_pnp_HwUnAvailable);
                dcif(i, dcifev_clk_RateChg);
                dsm2(i, TDSM2_EVENT::dsm2_ev_pnp_HwAvailable);
            }
        for (int i = 0; i < kCards; ++i) {
            dsm2(i, TDSM2_EVENT::dsm2_ev_pnp_RemoveHw);
            dcif(i, dcifev_pnp_RemoveHw);
            cards[i].reset();  // freed once its removal's callback returned
        }
        done = true;
    });
    // Value changes meanwhile, from a thread of their own, whose records
    // live only during the call.
    std::thread values([&] {
        auto card = NewCard(99);
        for (int n = 0; n < 500; ++n) {
            auto payload = std::make_unique<DSM2_EVINF>();
            payload->value_change.id = 7;
            TfrmTbMain::OnDsm2Event(form->EngineUserValue(), card.get(), TDSM2_EVENT::dsm2_ev_ValueChange, *payload);
            payload.reset();
            ++events;
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 120000));
    library.join();
    values.join();
    ASSERT_TRUE(PumpUntil([&] { return form->lstSyncFns.empty(); }));
    EXPECT_GE(events.load(), 1000);

    std::vector<std::string> expected;
    for (int i = 0; i < kCards; ++i) expected.push_back("+" + std::to_string(i));
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kCards; ++i) {
            expected.push_back("-" + std::to_string(i));
            expected.push_back("+" + std::to_string(i));
        }
    for (int i = 0; i < kCards; ++i) expected.push_back("-" + std::to_string(i));
    EXPECT_EQ(form->log, expected);
    EXPECT_TRUE(form->nestedOnce);
    EXPECT_TRUE(form->lstCards->empty());
    EXPECT_TRUE(form->lstActiveCards->empty());
    // The last card gone ends the program.
    EXPECT_TRUE(bTerminate);
    form.reset();
}

TEST_F(Mt, AWithdrawnCardsHiddenWindowsGoBeforeTheCard) {
    auto form = std::make_unique<RecordingForm>();
    auto keep = NewCard(1), card = NewCard(2);
    std::thread library([&] {
        for (TCardIfc* c : {keep.get(), card.get()}) {
            TfrmTbMain::OnDcifEvent(form.get(), c, dcifev_pnp_AddHw, nullptr);
            TfrmTbMain::OnDsm2Event(form->EngineUserValue(), c, TDSM2_EVENT::dsm2_ev_pnp_AddHw, Instance(c->CardId));
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return form->lstActiveCards->size() == 2; }));
    library.join();
    TCardInst* ci = form->FindCardInst(card.get(), form->lstActiveCards.get());
    ASSERT_NE(ci, nullptr);
    TToolWindow* mixer = form->OpenWindow(tray_hooks::kMixerWindow, ci, true);
    form->OpenWindow(tray_hooks::kRoutingWindow, form->lstActiveCards->front() == ci ? form->lstActiveCards->back()
                                                                                      : form->lstActiveCards->front(),
                     true);
    EXPECT_TRUE(mixer->isVisible());
    // Unavailable: withdrawn, its window hidden; then removed while the
    // engine's removal is still to come.
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        TfrmTbMain::OnDsm2Event(form->EngineUserValue(), card.get(), TDSM2_EVENT::dsm2_ev_pnp_HwUnAvailable, Instance(0));
        TfrmTbMain::OnDcifEvent(form.get(), card.get(), dcifev_pnp_RemoveHw, nullptr);
        card.reset();
        TfrmTbMain::OnDsm2Event(form->EngineUserValue(), reinterpret_cast<void*>(0x1234), TDSM2_EVENT::dsm2_ev_pnp_RemoveHw, Instance(0));
        removed = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return removed.load() && form->lstSyncFns.empty(); }));
    removal.join();
    ui::process_messages();
    EXPECT_EQ(form->lstCards->size(), 1u);
    ASSERT_EQ(form->ToolWindows().size(), 1u);
    EXPECT_NE(form->ToolWindows()[0]->Card(), nullptr);
    EXPECT_EQ(form->ToolWindows()[0]->Card()->CardIfc(), keep.get());
    EXPECT_FALSE(bTerminate);
    form.reset();
}

}  // namespace
