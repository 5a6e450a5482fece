// The client registry under threads: registrations while instances come and
// go, clients unregistered during distributions, an unregistration waiting
// for a call on another thread, and callbacks that set controls of an
// instance whose lock another thread holds while it raises value changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "instance/dsm_clients.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using E = TDSM2_EVENT;

struct journal {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::pair<E, DSM2_HANDLE>>> events;  // by user value

    void add(std::uint32_t user, E code, const DSM2_EVINF& info) {
        const DSM2_HANDLE h = code == E::dsm2_ev_pnp_AddHw || code == E::dsm2_ev_pnp_HwAvailable
                                  ? info.instance.instance
                                  : code == E::dsm2_ev_ValueChange ? info.value_change.id : info.instance_handle.instance;
        std::lock_guard hold(mutex);
        events[user].push_back({code, h});
    }
    std::size_t count(std::uint32_t user) {
        std::lock_guard hold(mutex);
        return events[user].size();
    }
};

journal* log_of = nullptr;
std::function<void(std::uint32_t, E, const DSM2_EVINF&)>* reaction = nullptr;

std::int32_t DSM2_CALLBACK_CONV record(std::uint32_t user, void*, E code, DSM2_EVINF info) {
    log_of->add(user, code, info);
    if (reaction && *reaction) (*reaction)(user, code, info);
    return 0;
}

class clients_mt : public ::testing::Test {
protected:
    clients_mt() {
        log_of = &log;
        reaction = &react;
    }
    ~clients_mt() override {
        reaction = nullptr;
        log_of = nullptr;
    }
    journal log;
    std::function<void(std::uint32_t, E, const DSM2_EVINF&)> react;
    dsm_client_registry reg;
    void* card = reinterpret_cast<void*>(0x77);
};

// Instances are announced and withdrawn on one thread while clients register
// on another: every client hears of each instance exactly once before it
// hears of its removal, and ends knowing exactly the instances that are left.
TEST_F(clients_mt, registering_while_instances_come_and_go) {
    std::mutex set_mutex;
    std::vector<DSM2_HANDLE> live;
    reg.set_replay_source([&] {
        std::lock_guard hold(set_mutex);
        std::vector<engine_event> out;
        for (DSM2_HANDLE h : live) out.push_back({card, E::dsm2_ev_pnp_AddHw, instance_event("card", h, 3)});
        return out;
    });
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        for (DSM2_HANDLE h = 1; h <= 4000 && !stop; ++h) {
            {
                dsm_client_registry::announcement a(reg);
                {
                    std::lock_guard hold(set_mutex);
                    live.push_back(h);
                }
                a.send(card, E::dsm2_ev_pnp_AddHw, instance_event("card", h, 3));
            }
            if (h % 3 == 0) {
                dsm_client_registry::announcement a(reg);
                DSM2_HANDLE gone;
                {
                    std::lock_guard hold(set_mutex);
                    gone = live.front();
                    live.erase(live.begin());
                }
                a.send(card, E::dsm2_ev_pnp_RemoveHw, instance_handle_event(gone));
            }
        }
    });
    for (std::uint32_t u = 1; u <= 40; ++u) {
        ASSERT_EQ(reg.register_client(record, u), TDSM2_ERROR::DSM2_SUCCESS);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    announcer.join();
    const std::set<DSM2_HANDLE> left(live.begin(), live.end());
    for (std::uint32_t u = 1; u <= 40; ++u) {
        SCOPED_TRACE(u);
        std::set<DSM2_HANDLE> known;
        for (const auto& [code, h] : log.events[u]) {
            if (code == E::dsm2_ev_pnp_AddHw) {
                ASSERT_TRUE(known.insert(h).second) << "event 1 twice for " << h;
            } else {
                ASSERT_EQ(code, E::dsm2_ev_pnp_RemoveHw);
                ASSERT_EQ(known.erase(h), 1u) << "event 2 before event 1 for " << h;
            }
        }
        EXPECT_EQ(known, left);
    }
}

// Two threads distribute while client 1's callback unregisters client 3:
// nothing is freed under a running call, and once the unregistration has
// returned, no distribution that starts later calls client 3.
TEST_F(clients_mt, a_client_unregisters_another_during_distributions) {
    for (std::uint32_t u = 1; u <= 4; ++u) ASSERT_EQ(reg.register_client(record, u), TDSM2_ERROR::DSM2_SUCCESS);
    std::atomic<int> calls_of_1{0};
    std::atomic<bool> unregistered{false};
    std::atomic<std::size_t> count_at_unregister{0};
    react = [&](std::uint32_t user, E, const DSM2_EVINF&) {
        if (user == 1 && ++calls_of_1 == 300) {
            EXPECT_EQ(reg.unregister_client(record, 3), TDSM2_ERROR::DSM2_SUCCESS);
            count_at_unregister = log.count(3);
            unregistered = true;
        }
    };
    auto sender = [&] {
        for (int i = 0; i < 1000; ++i) reg.send(card, E::dsm2_ev_pnp_HwUnAvailable, instance_handle_event(9));
    };
    std::thread a(sender), b(sender);
    a.join();
    b.join();
    EXPECT_TRUE(unregistered);
    EXPECT_EQ(log.count(1), 2000u);
    EXPECT_EQ(log.count(2), 2000u);
    EXPECT_EQ(log.count(4), 2000u);
    EXPECT_LT(log.count(3), 2000u);
    // No distribution reaches 3 after the unregistration, apart from the one
    // call the other thread may have been making at that moment.
    EXPECT_LE(log.count(3), count_at_unregister + 1);
    EXPECT_EQ(reg.size(), 3u);
}

// Outside a callback an unregistration returns only after the client's call
// running on another thread has returned.
TEST_F(clients_mt, unregistering_waits_for_a_running_call) {
    ASSERT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    std::atomic<bool> entered{false}, release{false}, done{false};
    react = [&](std::uint32_t, E, const DSM2_EVINF&) {
        entered = true;
        while (!release) std::this_thread::yield();
    };
    std::thread sender([&] { reg.send(card, E::dsm2_ev_pnp_HwUnAvailable, instance_handle_event(1)); });
    while (!entered) std::this_thread::yield();
    std::thread leaver([&] {
        EXPECT_EQ(reg.unregister_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "returned while its callback still ran";
    release = true;
    sender.join();
    leaver.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(reg.size(), 0u);
}

// An instance stand-in with the lock the exports take: a set locks it, sets
// the control (whose value change is distributed while the lock is held)
// and unlocks.
class locked_card final : public dsm_instance_ref {
public:
    explicit locked_card(dsm_client_registry& reg) : dsp(48000), binding(dsp), reg_(reg) {
        dsp.set_command_count(1024);
        mixer = std::make_unique<dsm_mixer>(*this, 0, 48000);
        dsm2::testing::build_standard(*mixer);
    }
    card_handle card() const override { return const_cast<locked_card*>(this); }
    dsp_memory& memory() const override { return const_cast<dsm2::testing::card_binding&>(binding); }
    std::uint32_t product_code() const override { return dsm2::product_code("4720"); }
    std::uint32_t hw_flags() const override { return 0; }
    void notify_value_change(dsm_control& c) override { reg_.notify_value_change(card(), c); }

    void set(dsm_control& c, const TVALUE& v) {
        std::lock_guard hold(lock);
        c.full_set(v);
    }

    std::recursive_mutex lock;
    simdsp::card_dsp dsp;
    dsm2::testing::card_binding binding;
    std::unique_ptr<dsm_mixer> mixer;

private:
    dsm_client_registry& reg_;
};

// One thread sets a channel gain (holding the instance lock while its value
// change is distributed); another distributes card events whose callback
// sets another control of the same instance. Neither waits for the other
// for good, and every change reaches every client.
TEST_F(clients_mt, callbacks_set_controls_while_another_thread_sets_one) {
    locked_card lc(reg);
    dsm_control& gain = *lc.mixer->channels()[0]->find_control(TCONTROL_TYPE::CHANNEL_GAIN);
    dsm_control& mute = *lc.mixer->channels()[1]->find_control(TCONTROL_TYPE::CHANNEL_MUTE_BUTTON);
    ASSERT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    ASSERT_EQ(reg.register_client(record, 2), TDSM2_ERROR::DSM2_SUCCESS);
    std::atomic<int> flips{0};
    react = [&](std::uint32_t user, E code, const DSM2_EVINF&) {
        if (user == 1 && code == E::dsm2_ev_pnp_HwAvailable) lc.set(mute, bool_value(++flips % 2 == 1));
    };
    constexpr int rounds = 500;
    std::thread setter([&] {
        for (int i = 0; i < rounds; ++i) lc.set(gain, float_value(i % 2 ? -1.0f : -2.0f));
    });
    std::thread events([&] {
        for (int i = 0; i < rounds; ++i)
            reg.send(lc.card(), E::dsm2_ev_pnp_HwAvailable, instance_event("card", 1, 3));
    });
    setter.join();
    events.join();
    for (std::uint32_t u : {1u, 2u}) {
        std::size_t gains = 0, mutes = 0;
        for (const auto& [code, h] : log.events[u]) {
            gains += code == E::dsm2_ev_ValueChange && h == gain.handle();
            mutes += code == E::dsm2_ev_ValueChange && h == mute.handle();
        }
        EXPECT_EQ(gains, std::size_t(rounds)) << u;
        EXPECT_EQ(mutes, std::size_t(rounds)) << u;
    }
}

}  // namespace
