// The engine's locks under load: exports racing a card's removal, clients
// registering while instances come and go, callbacks that call exports.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "instance/dsm_instances.h"
#include "support/engine_machine.h"

namespace {

using E = TDSM2_EVENT;
using T = TCONTROL_TYPE;
using dsm2::testing::recorder;

class engine_mt : public dsm2::testing::engine_machine {
protected:
    DSM2_HANDLE start_instance(std::uint32_t c) {
        plug(0, 0x4982);
        init();
        mode(0, 3);
        return added(c);
    }
    static DSM2_HANDLE gain_of(DSM2_HANDLE h, std::size_t channel) {
        std::uint32_t n = 0;
        dsm2_get_numof_channels(h, &n);
        std::vector<TDSM2_CHANNEL_DESCRIPTOR> ch(n);
        if (dsm2_get_channels(h, n, ch.data()) != 0 || channel >= n) return 0;
        dsm2_get_numof_channel_controls(h, ch[channel].id, &n);
        std::vector<TDSM2_CONTROL_DESCRIPTOR> list(n);
        dsm2_get_channel_controls(h, ch[channel].id, n, list.data());
        for (auto& d : list)
            if (d.typ == T::CHANNEL_GAIN) return d.id;
        return 0;
    }
};

TEST_F(engine_mt, an_instance_released_during_exports_ends_them_with_8_and_frees_the_instance) {
    const std::uint32_t c = recorder::make();
    ASSERT_EQ(dsm2_RegisterCallback(recorder::callback, c), 0);
    clients_.push_back(c);
    const DSM2_HANDLE h = start_instance(c);
    const DSM2_HANDLE gain = gain_of(h, 0);
    ASSERT_NE(gain, 0u);
    std::atomic<int> last{0};
    std::atomic<int> calls{0};
    std::thread user([&] {
        TVALUE v = tvalue_zero();
        for (int i = 0;; ++i) {
            v.Ufloat = -float(i % 30);
            const int r = dsm2_set_control_value(h, gain, v);
            ++calls;
            if (r != 0) {
                last = r;
                return;
            }
        }
    });
    while (calls < 20) std::this_thread::yield();
    // The instance is released (a mode without mixer) while the thread is
    // inside its exports.
    mode(0, 6);
    user.join();
    EXPECT_EQ(last, 8);
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_RemoveHw));
    EXPECT_EQ(dsm2::dsm_instances().references(h), 0u) << "destroyed by the last unlock";
    TVALUE v = tvalue_zero();
    EXPECT_EQ(dsm2_get_control_value(h, gain, &v), 8);
}

// A value-change callback that sets another control of the instance.
std::atomic<DSM2_HANDLE> echo_instance{0}, echo_control{0};
std::atomic<int> echo_results{0};
void echo(const dsm2::testing::seen_event& e) {
    if (e.code != E::dsm2_ev_ValueChange || e.info.value_change.id == echo_control) return;
    TVALUE v = e.info.value_change.val;
    if (dsm2_set_control_value(echo_instance, echo_control, v) != 0) ++echo_results;
}

TEST_F(engine_mt, callbacks_setting_controls_race_another_thread_on_the_same_instance) {
    const std::uint32_t c = recorder::make();
    ASSERT_EQ(dsm2_RegisterCallback(recorder::callback, c), 0);
    clients_.push_back(c);
    const DSM2_HANDLE h = start_instance(c);
    const DSM2_HANDLE a = gain_of(h, 0), b = gain_of(h, 1), d = gain_of(h, 2);
    echo_instance = h;
    echo_control = d;
    rec(c).on_event = echo;
    auto mover = [&](DSM2_HANDLE control) {
        TVALUE v = tvalue_zero();
        for (int i = 0; i < 300; ++i) {
            v.Ufloat = -float(i % 20);
            EXPECT_EQ(dsm2_set_control_value(h, control, v), 0);
        }
    };
    std::thread one(mover, a), two(mover, b);
    one.join();
    two.join();
    rec(c).on_event = nullptr;
    EXPECT_EQ(echo_results, 0);
    TVALUE v = tvalue_zero();
    ASSERT_EQ(dsm2_get_control_value(h, d, &v), 0);
}

TEST_F(engine_mt, clients_registering_while_instances_come_and_go_hear_each_add_before_its_removal) {
    const std::uint32_t c = recorder::make();
    ASSERT_EQ(dsm2_RegisterCallback(recorder::callback, c), 0);
    clients_.push_back(c);
    start_instance(c);
    std::atomic<bool> stop{false};
    std::thread modes([&] {
        for (int i = 0; i < 40; ++i) RaiseCardNotification(0, NTFY_CLOCK_MODE, i % 2 ? 3 : 2);
        stop = true;
    });
    std::vector<std::uint32_t> late;
    while (!stop) {
        const std::uint32_t l = recorder::make();
        ASSERT_EQ(dsm2_RegisterCallback(recorder::callback, l), 0);
        late.push_back(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    modes.join();
    settle();
    for (std::uint32_t l : late) {
        std::set<DSM2_HANDLE> live;
        for (const auto& e : rec(l).events()) {
            if (e.code == E::dsm2_ev_pnp_AddHw) {
                EXPECT_TRUE(live.insert(e.info.instance.instance).second) << "added twice";
            } else if (e.code == E::dsm2_ev_pnp_RemoveHw) {
                EXPECT_EQ(live.erase(e.info.instance_handle.instance), 1u) << "removed before it was added";
            }
        }
        EXPECT_LE(live.size(), 1u);
        EXPECT_EQ(dsm2_UnregisterCallback(recorder::callback, l), 0);
    }
}

// Exports on one thread while the card's clock mode changes: the rebuild
// waits for a write under way on the old instance, so no word of it lands
// once the new instance has begun to lay down its tables (the clear of
// the IIR control words). The old instance writes gains the new default
// mixer never writes.
TEST_F(engine_mt, a_rebuild_lets_no_word_of_the_old_instance_land_after_the_new_one_begins) {
    simcard::CardConfig config = simcard::CardConfig::for_model(0x4982, 2);
    config.write_log_capacity = std::size_t{1} << 20;
    ASSERT_EQ(m_.plug(0, config), 0);
    const std::shared_ptr<simcard::Card> card = dsm2::testing::card_in_slot(0);
    ASSERT_TRUE(card);
    const std::uint32_t c = client();
    init();
    mode(0, 3);
    DSM2_HANDLE h = added(c);
    ASSERT_NE(h, 0u);
    auto q13 = [](float db) {
        return static_cast<std::uint32_t>(static_cast<float>(std::pow(10.0, db / 20.0)) * 8192.0f);
    };
    const std::uint32_t old_gains[2] = {q13(-7), q13(-8)};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const DSM2_HANDLE gain = gain_of(h, 0);
        ASSERT_NE(gain, 0u);
        const std::uint64_t before = card->write_count();
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread user([&] {
            TVALUE v = tvalue_zero();
            for (int i = 0; !stop; ++i) {
                v.Ufloat = i % 2 ? -7.0f : -8.0f;
                if (dsm2_set_control_value(h, gain, v) != 0) return;
                ++calls;
            }
        });
        while (calls < 3 + round) std::this_thread::yield();
        mode(0, 3);
        const DSM2_HANDLE next = added(c, static_cast<std::size_t>(round) + 2);
        stop = true;
        user.join();
        ASSERT_NE(next, 0u);
        ASSERT_NE(next, h);
        h = next;

        const auto writes = card->writes_since(before);
        auto begun = std::find_if(writes.begin(), writes.end(), [](const simcard::RegisterWrite& w) {
            return w.window == 0 && w.offset >= 0x4800 && w.offset < 0x5000 && w.value == 0;
        });
        ASSERT_NE(begun, writes.end()) << "the new instance clears the IIR control words";
        for (auto w = begun; w != writes.end(); ++w) {
            if (w->window != 0 || w->offset < 0x2800 || w->offset >= 0x3800) continue;
            EXPECT_TRUE((w->value & 0xFFFF) != old_gains[0] && (w->value & 0xFFFF) != old_gains[1])
                << "a word of the old instance at " << std::hex << w->offset << ": " << w->value;
        }
    }
}

}  // namespace
