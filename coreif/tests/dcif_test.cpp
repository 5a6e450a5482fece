// The library against the driver on the one-line machine: card events with
// their records, the library's thread, Unregister's promise, DSP memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/card_events.h"
#include "coreif/dcif.h"
#include "kernel/pci.h"
#include "simcard/card.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDidi = 0x4982;  // revision 02: firmware-update-only

struct Event {
    DCIF_HCARD card;
    DWORD code;
    DCIF_CARD_INFO info;
    std::thread::id thread;
};

// Records every event of one registration.
class Recorder {
public:
    static void Callback(void* user, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(self->mutex_);
        self->events_.push_back({card, event, *info, std::this_thread::get_id()});
        self->changed_.notify_all();
    }
    // Waits on the machine clock for the n-th event of a code (1-based);
    // false on time-out.
    bool wait(DWORD code, size_t n = 1, Event* out = nullptr) {
        std::unique_lock<std::mutex> g(mutex_);
        return testmachine::wait_for(g, changed_, 5s, [&] {
            size_t seen = 0;
            for (auto& e : events_)
                if (e.code == code && ++seen == n) {
                    if (out) *out = e;
                    return true;
                }
            return false;
        });
    }
    // Waits for an event of a code whose first info word is value (the
    // card's own start may have told other clock values before).
    bool wait_value(DWORD code, uint32_t value, Event* out) {
        std::unique_lock<std::mutex> g(mutex_);
        return testmachine::wait_for(g, changed_, 5s, [&] {
            for (auto& e : events_) {
                DWORD word = 0;
                std::memcpy(&word, &e.info, 4);
                if (e.code == code && word == value) {
                    *out = e;
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

std::shared_ptr<simcard::Card> CardInSlot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

// The "State" key of the index-th core-interface card, open to write.
HKEY StateKey(DWORD index) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COREIF, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    HKEY key = nullptr, state = nullptr;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COREIF, index, &d))
        key = SetupDiOpenDeviceInterfaceRegKey(set, &d, 0, KEY_ALL_ACCESS);
    SetupDiDestroyDeviceInfoList(set);
    if (key && key != INVALID_HANDLE_VALUE) {
        if (RegOpenKeyExW(key, u"State", 0, KEY_ALL_ACCESS, &state) != ERROR_SUCCESS) state = nullptr;
        RegCloseKey(key);
    }
    return state;
}

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.plug(0, kDidi, 0x02), 0);
        DWORD version = 0;
        ASSERT_EQ(dcif_Init(&version), DCIF_OK);
        EXPECT_EQ(version, 0x04030600u);
    }
    void TearDown() override {
        EXPECT_EQ(dcif_Done(), DCIF_OK);
        EXPECT_EQ(m_.shutdown(), "");
    }
    // Registers a recorder; the present cards are replayed before this returns.
    void add(Recorder& r) { ASSERT_EQ(dcif_RegisterCallback(Recorder::Callback, &r, 0), DCIF_OK); }

    testmachine::Machine m_;
};

TEST_F(Library, PresentCardsAreReplayedWithTheirRecord) {
    Recorder r;
    add(r);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);  // before the return
    const Event& e = events[0];
    EXPECT_EQ(e.code, dcifev_pnp_AddHw);
    EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_STRNE(e.info.Name, "");
    EXPECT_EQ(e.info.ProductInfo.PID, 0x34393832u);  // "4982"
    EXPECT_EQ(e.info.InitInfo.State, dcif_cis_ActiveForUpdate);
    EXPECT_EQ(e.info.InitInfo.StateMinor, -38);
    EXPECT_EQ(e.card->CardId, 0);
    EXPECT_EQ(e.card->Name[0], std::strlen(e.info.Name));
    EXPECT_EQ(std::memcmp(e.card->Name + 1, e.info.Name, e.card->Name[0]), 0);
    EXPECT_EQ(e.card->InitInfo.State, dcif_cis_ActiveForUpdate);
    EXPECT_NE(e.card->Ntfy->hFile, nullptr);
    EXPECT_NE(e.card->ProductInfo.Name[0], 0);  // from the driver's product information

    EXPECT_EQ(dcif_RegisterCallback(Recorder::Callback, &r, 0), DCIF_ERR_REGISTERED);
    EXPECT_EQ(dcif_UnregisterCallback(Recorder::Callback, &r), DCIF_OK);
    EXPECT_EQ(dcif_UnregisterCallback(Recorder::Callback, &r), DCIF_ERR_PARAMETER);
}

TEST_F(Library, AStartedCardArrivesWithTheClockModeAndRateInForce) {
    Recorder r;
    add(r);
    ASSERT_EQ(m_.plug(1, 0x4780, 0x02), 0);  // a listed ZX8: it starts whole
    Event e{};
    ASSERT_TRUE(r.wait(dcifev_pnp_AddHw, 2, &e));
    // Its clock as the driver's clock-state request reports it, before any change.
    EXPECT_EQ(e.info.ClockMode, 1u);  // _cm192: the default settings' mode bits
    EXPECT_EQ(e.info.Samplerate, 44100u);
    EXPECT_EQ(e.card->ClockMode, e.info.ClockMode);
    dcif_UnregisterCallback(Recorder::Callback, &r);
}

// An arrival whose start is not recorded yet is tried again 10 ms of
// machine time later, however long the host takes.
TEST_F(Library, AnArrivalBeforeItsStartIsTriedAgainOnTheMachineClock) {
    ASSERT_EQ(dcif_Done(), DCIF_OK);
    HKEY state = StateKey(0);
    ASSERT_NE(state, nullptr);
    // Stage 1 of the start, no error: not recorded yet.
    const char16_t* names[] = {u"InitStage", u"InitMajor"};
    DWORD recorded[2] = {}, starting[2] = {1, 0};
    for (int i = 0; i < 2; ++i) {
        DWORD size = 4;
        ASSERT_EQ(RegQueryValueExW(state, names[i], nullptr, nullptr, reinterpret_cast<BYTE*>(&recorded[i]), &size),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(state, names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&starting[i]), 4),
                  ERROR_SUCCESS);
    }
    // The first try just after a clock tick (15.625 ms): 10 ms later the
    // tick count has not moved yet.
    const int64_t tick = int64_t{machine::kTickIncrement} * 100;
    machine::clock().advance(std::chrono::nanoseconds(tick - machine::clock().uptime_ns() % tick + 1000));
    DWORD version = 0;
    ASSERT_EQ(dcif_Init(&version), DCIF_OK);
    Recorder r;
    add(r);  // the thread has tried the card before it replays
    EXPECT_TRUE(r.events().empty());
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RegSetValueExW(state, names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&recorded[i]), 4),
                  ERROR_SUCCESS);
    RegCloseKey(state);
    // Host time alone, and 9 ms of machine time, bring no second try.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.events().empty());
    machine::clock().advance(9ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.events().empty());
    machine::clock().advance(1ms);
    for (int i = 0; i < 500 && r.events().empty(); ++i) std::this_thread::sleep_for(10ms);  // host time only
    ASSERT_EQ(r.events().size(), 1u);
    EXPECT_EQ(r.events()[0].code, dcifev_pnp_AddHw);
    dcif_UnregisterCallback(Recorder::Callback, &r);
}

TEST_F(Library, ArrivalsChangesAndRemovalReachEveryCallbackOnTheLibraryThread) {
    Recorder first, second;
    add(first);
    std::thread([&] { add(second); }).join();
    ASSERT_EQ(m_.plug(1, kDidi, 0x02), 0);
    ASSERT_TRUE(first.wait(dcifev_pnp_AddHw, 2));
    ASSERT_TRUE(second.wait(dcifev_pnp_AddHw, 2));
    DCIF_HCARD plugged = first.events().back().card;
    EXPECT_EQ(plugged->CardId, 1);

    // The driver's notifications, mapped.
    struct Case {
        uint32_t code, value;
        DWORD event;
    } cases[] = {
        {NTFY_SAMPLE_RATE, 44100, dcifev_clk_RateChg},
        {NTFY_CLOCK_MODE, 3, dcifev_clk_ModeChg},
        {NTFY_OUTPUT_VOLUME, (5u << 16) | 0x4000, dcifev_chn_VolumeChg},
        {NTFY_FPGA_RESET, 0, dcifev_pnp_HwUnAvailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        ASSERT_TRUE(RaiseCardNotification(1, c.code, c.value));
        Event e{};
        if (c.event == dcifev_clk_RateChg || c.event == dcifev_clk_ModeChg)
            ASSERT_TRUE(second.wait_value(c.event, c.value, &e));
        else
            ASSERT_TRUE(second.wait(c.event, 1, &e));
        EXPECT_EQ(e.card, plugged);
    }
    EXPECT_EQ(plugged->Samplerate, 44100u);
    EXPECT_EQ(plugged->ClockMode, 3u);

    // A re-initialisation re-reads "State": a card whose start now reads 1 is Active.
    HKEY state = StateKey(1);
    ASSERT_NE(state, nullptr);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(state, u"InitMinor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    RegCloseKey(state);
    ASSERT_TRUE(RaiseCardNotification(1, NTFY_FPGA_REINIT, 1));
    Event e{};
    ASSERT_TRUE(first.wait(dcifev_pnp_HwAvailable, 1, &e));
    EXPECT_EQ(e.info.InitInfo.State, e.card == plugged ? dcif_cis_Active : dcif_cis_ActiveForUpdate);

    // A card pulled out: event 2 for it, and its object goes.
    ASSERT_EQ(kernel::pci::surprise_unplug(1), 0);
    ASSERT_TRUE(first.wait(dcifev_pnp_RemoveHw, 1, &e));
    EXPECT_EQ(e.card, plugged);
    DWORD word = 0;  // the removed card's handle reaches nothing
    EXPECT_EQ(dcif_ReadDspMem(plugged, 0, 0x2800, &word, 1), DCIF_ERR_PARAMETER);

    // Every callback ran on one thread, the library's.
    std::thread::id library = first.events()[0].thread;
    for (auto* r : {&first, &second})
        for (auto& ev : r->events()) EXPECT_EQ(ev.thread, library);
    EXPECT_NE(library, std::this_thread::get_id());
    dcif_UnregisterCallback(Recorder::Callback, &first);
    dcif_UnregisterCallback(Recorder::Callback, &second);
}

TEST_F(Library, NoCallbackAfterUnregisterReturns) {
    struct Counter {
        std::atomic<int> calls{0};
        std::atomic<bool> unregistered{false};
        std::atomic<int> late{0};
        static void Callback(void* user, DCIF_HCARD, DWORD, const DCIF_CARD_INFO*) {
            auto* self = static_cast<Counter*>(user);
            if (self->unregistered) ++self->late;
            ++self->calls;
            std::this_thread::sleep_for(100us);
        }
    } counter;
    ASSERT_EQ(dcif_RegisterCallback(Counter::Callback, &counter, 1), DCIF_OK);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        for (uint32_t rate = 1; !stop; ++rate) RaiseCardNotification(0, NTFY_SAMPLE_RATE, rate);
    });
    while (counter.calls < 50) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(dcif_UnregisterCallback(Counter::Callback, &counter), DCIF_OK);
    counter.unregistered = true;
    std::this_thread::sleep_for(50ms);
    stop = true;
    storm.join();
    WaitNotificationsDelivered();
    // The queue is drained: a new registration's replay comes after it.
    Recorder after;
    add(after);
    EXPECT_EQ(counter.late, 0);
    dcif_UnregisterCallback(Recorder::Callback, &after);
}

TEST_F(Library, UnregisterInsideItsCallbackDoesNotWaitForItself) {
    struct Self {
        std::atomic<int> result{-1};
        static void Callback(void* user, DCIF_HCARD, DWORD, const DCIF_CARD_INFO*) {
            auto* self = static_cast<Self*>(user);
            self->result = dcif_UnregisterCallback(Callback, user);
        }
    } self;
    ASSERT_EQ(dcif_RegisterCallback(Self::Callback, &self, 0), DCIF_OK);  // the replay unregisters it
    EXPECT_EQ(self.result, DCIF_OK);
    EXPECT_EQ(dcif_UnregisterCallback(Self::Callback, &self), DCIF_ERR_PARAMETER);
}

TEST_F(Library, DspMemoryTransfersAreSplitAndTheTableIsOneWordPerEntry) {
    Recorder r;
    add(r);
    DCIF_HCARD card = r.events().at(0).card;
    auto model = CardInSlot(0);
    ASSERT_TRUE(model);

    // The engine's block: 64 words at 0x5400 are the table's 64 entries.
    std::vector<DWORD> block(64);
    for (DWORD i = 0; i < 64; ++i) block[i] = 0x100 + i;
    ASSERT_EQ(dcif_WriteDspMem(card, 0, block.data(), 0x5400, 64), DCIF_OK);
    for (DWORD i = 0; i < 64; ++i) ASSERT_EQ(model->reg(0, 0x5400 + 4 * i), 0x100 + i);
    std::vector<DWORD> back(64, 0);
    ASSERT_EQ(dcif_ReadDspMem(card, 0, 0x5400, back.data(), 64), DCIF_OK);
    EXPECT_EQ(back, block);
    // A part of it from word 10.
    ASSERT_EQ(dcif_ReadDspMem(card, 0, 0x5400 + 40, back.data(), 4), DCIF_OK);
    EXPECT_EQ(back[0], 0x100u + 10);

    // 200 mixer words: four requests.
    std::vector<DWORD> words(200);
    for (DWORD i = 0; i < 200; ++i) words[i] = 0xA0000 + i;
    ASSERT_EQ(dcif_WriteDspMem(card, 0, words.data(), 0x2800, 200), DCIF_OK);
    for (DWORD i = 0; i < 200; ++i) ASSERT_EQ(model->reg(0, 0x2800 + 4 * i), 0xA0000 + i);
    std::vector<DWORD> read(200, 0);
    ASSERT_EQ(dcif_ReadDspMem(card, 0, 0x2800, read.data(), 200), DCIF_OK);
    EXPECT_EQ(read, words);

    // Meter words the card model holds come back.
    model->set_reg(0, 0x5000 + 8, 0x1234);
    DWORD meter = 0;
    ASSERT_EQ(dcif_ReadDspMem(card, 0, 0x5008, &meter, 1), DCIF_OK);
    EXPECT_EQ(meter, 0x1234u);

    // Refused: a misaligned address, no buffer, a span the driver refuses.
    EXPECT_EQ(dcif_ReadDspMem(card, 0, 0x2802, &meter, 1), DCIF_ERR_PARAMETER);
    EXPECT_EQ(dcif_ReadDspMem(card, 0, 0x2800, nullptr, 1), DCIF_ERR_PARAMETER);
    EXPECT_EQ(dcif_ReadDspMem(card, 0, 0xFFFC, read.data(), 2), DCIF_ERR_COMMON);
    EXPECT_EQ(dcif_ReadDspMem(nullptr, 0, 0x2800, &meter, 1), DCIF_ERR_PARAMETER);
    dcif_UnregisterCallback(Recorder::Callback, &r);
}

}  // namespace
