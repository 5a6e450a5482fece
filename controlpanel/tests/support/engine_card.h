// The engine on a card of the in-process machine, as the control panel
// binds it: one engine client whose events are kept, value changes handed
// to whoever listens on the test's thread.
#pragma once

#include <functional>

#include "api/dsm2.h"
#include "support/card_machine.h"

namespace cptest {

class EngineCard : public CardMachine {
protected:
    void SetUp() override {
        CardMachine::SetUp();
        card_ = plug(0, 0x4780, 2);  // a Tavrin ZX8
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(dsm2_wrapper_init(0), 0);
        self() = this;
        ASSERT_EQ(dsm2_RegisterCallback(OnEvent, 0), 0);
        // 48 kHz: the mixer with every sum kind.
        ASSERT_TRUE(RaiseCardNotification(0, NTFY_CLOCK_MODE, 3));
        std::unique_lock g(mutex_);
        ASSERT_TRUE(testmachine::wait_for(g, changed_, 10s, [&] { return instance_ != 0; }));
        g.unlock();
        settle();
        instance_started_ = dsm2_instance_start(instance_) == 0;
        ASSERT_TRUE(instance_started_);
    }
    void TearDown() override {
        dsm2_UnregisterCallback(OnEvent, 0);
        self() = nullptr;
        EXPECT_EQ(dsm2_wrapper_done(), 0);
        CardMachine::TearDown();
    }
    // Lets the notifications raised so far reach the engine.
    static void settle() {
        for (int round = 0; round < 4; ++round) {
            WaitNotificationsDelivered();
            static int probe;
            dcif_RegisterCallback(Ignore, &probe, 0);
            dcif_UnregisterCallback(Ignore, &probe);
            std::this_thread::sleep_for(20ms);
        }
    }

    // Value changes raised on the test's thread go here.
    std::function<void(const DSM2_EVINF_VALUE_CHANGE&)> on_value_change;

    DCIF_HCARD card_ = nullptr;
    DSM2_HANDLE instance_ = 0;

private:
    static EngineCard*& self() {
        static EngineCard* s = nullptr;
        return s;
    }
    static void Ignore(void*, DCIF_HCARD, DWORD, const DCIF_CARD_INFO*) {}
    static std::int32_t DSM2_CALLBACK_CONV OnEvent(std::uint32_t, void*, TDSM2_EVENT code, DSM2_EVINF info) {
        EngineCard* t = self();
        if (!t) return 0;
        if (code == TDSM2_EVENT::dsm2_ev_pnp_AddHw || code == TDSM2_EVENT::dsm2_ev_pnp_HwAvailable) {
            std::lock_guard g(t->mutex_);
            t->instance_ = info.instance.instance;
            t->changed_.notify_all();
        } else if (code == TDSM2_EVENT::dsm2_ev_ValueChange && std::this_thread::get_id() == t->thread_ &&
                   t->on_value_change) {
            t->on_value_change(info.value_change);
        }
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool instance_started_ = false;
    const std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace cptest
