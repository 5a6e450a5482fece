// The engine on the one-line test machine: cards plugged by model, the
// engine initialised over the core-interface library, clients that record
// every engine event, and the driver's notifications raised for a card.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/dsm2.h"
#include "coreif/dcif.h"
#include "kernel/pci.h"
#include "simcard/card.h"
#include "support/card_events.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"

namespace dsm2::testing {

struct seen_event {
    std::uint32_t user;
    void* card;
    TDSM2_EVENT code;
    DSM2_EVINF info;
    std::thread::id thread;
};

// Clients identified by their user value: the index of their recorder.
class recorder {
public:
    static std::int32_t DSM2_CALLBACK_CONV callback(std::uint32_t user, void* card, TDSM2_EVENT code,
                                                    DSM2_EVINF info) {
        recorder& r = *slots()[user];
        {
            std::lock_guard hold(r.mutex_);
            r.events_.push_back({user, card, code, info, std::this_thread::get_id()});
        }
        r.changed_.notify_all();
        if (auto f = r.on_event.load()) f(seen_event{user, card, code, info, std::this_thread::get_id()});
        return 0;
    }
    // Fixed slots: a callback on another thread may look one up while a
    // new recorder is made.
    static std::array<std::unique_ptr<recorder>, 1024>& slots() {
        static std::array<std::unique_ptr<recorder>, 1024> list;
        return list;
    }
    static std::uint32_t make() {
        static std::atomic<std::uint32_t> next{0};
        const std::uint32_t n = next++;
        slots().at(n) = std::make_unique<recorder>();
        return n;
    }

    // The n-th event of a code (1-based), waiting up to 10 s.
    bool wait(TDSM2_EVENT code, std::size_t n = 1, seen_event* out = nullptr) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
            std::size_t k = 0;
            for (const auto& e : events_)
                if (e.code == code && ++k == n) {
                    if (out) *out = e;
                    return true;
                }
            return false;
        });
    }
    std::vector<seen_event> events() {
        std::lock_guard hold(mutex_);
        return events_;
    }
    std::size_t count(TDSM2_EVENT code) {
        std::lock_guard hold(mutex_);
        std::size_t k = 0;
        for (const auto& e : events_) k += e.code == code;
        return k;
    }
    void clear() {
        std::lock_guard hold(mutex_);
        events_.clear();
    }
    // Runs after each event is recorded, on the event's thread.
    std::atomic<void (*)(const seen_event&)> on_event{nullptr};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<seen_event> events_;
};

inline std::shared_ptr<simcard::Card> card_in_slot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

class engine_machine : public ::testing::Test {
protected:
    void TearDown() override {
        for (std::uint32_t c : clients_) dsm2_UnregisterCallback(recorder::callback, c);
        EXPECT_EQ(dsm2_wrapper_done(), 0);
        EXPECT_EQ(m_.shutdown(), "");
    }
    void plug(unsigned slot, std::uint16_t model) { ASSERT_EQ(m_.plug(slot, model, 2), 0); }
    void init() { ASSERT_EQ(dsm2_wrapper_init(0), 0); }
    std::uint32_t client() {
        const std::uint32_t c = recorder::make();
        EXPECT_EQ(dsm2_RegisterCallback(recorder::callback, c), 0);
        clients_.push_back(c);
        return c;
    }
    static recorder& rec(std::uint32_t c) { return *recorder::slots()[c]; }
    // A clock-mode change of the card in the slot (card number = slot).
    static void mode(int card, std::uint32_t m) { ASSERT_TRUE(RaiseCardNotification(card, NTFY_CLOCK_MODE, m)); }
    static void rate(int card, std::uint32_t r) { ASSERT_TRUE(RaiseCardNotification(card, NTFY_SAMPLE_RATE, r)); }
    // Waits for the n-th event 1 of a client; its instance handle.
    static DSM2_HANDLE added(std::uint32_t c, std::size_t n = 1) {
        seen_event e{};
        EXPECT_TRUE(rec(c).wait(TDSM2_EVENT::dsm2_ev_pnp_AddHw, n, &e));
        return e.info.instance.instance;
    }
    // Lets every notification raised so far reach the engine's handler.
    static void settle() {
        // The library's thread handles its queue in order: a registration's
        // replay, queued behind them, returns once they were handled. A
        // notification may reach the queue a little after its delivery.
        for (int round = 0; round < 4; ++round) {
            WaitNotificationsDelivered();
            static int probe;
            dcif_RegisterCallback(ignore, &probe, 0);
            dcif_UnregisterCallback(ignore, &probe);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static void ignore(void*, DCIF_HCARD, DWORD, const DCIF_CARD_INFO*) {}
    // The library's handle of the card with that card id.
    static DCIF_HCARD card_handle(int id) {
        struct find {
            int id;
            DCIF_HCARD card = nullptr;
            static void callback(void* user, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO*) {
                auto* self = static_cast<find*>(user);
                if (event == dcifev_pnp_AddHw && card->CardId == self->id) self->card = card;
            }
        } f{id};
        dcif_RegisterCallback(find::callback, &f, 0);
        dcif_UnregisterCallback(find::callback, &f);
        return f.card;
    }

    testmachine::Machine m_;
    std::vector<std::uint32_t> clients_;
};

}  // namespace dsm2::testing
