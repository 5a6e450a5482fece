// The client registry and the distribution of engine events: registration
// rules, registration order, the replay of present instances, payloads,
// callbacks that call the registry back, and value-changed events raised by
// real controls of a mixer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "instance/dsm_clients.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using E = TDSM2_EVENT;

struct call {
    std::uint32_t user;
    void* card;
    E code;
    DSM2_EVINF info;
};

std::vector<call> calls;
// Runs inside a callback, when set: the user value and the event.
std::function<void(std::uint32_t, E)> reaction;

std::int32_t DSM2_CALLBACK_CONV record(std::uint32_t user, void* card, E code, DSM2_EVINF info) {
    calls.push_back({user, card, code, info});
    if (reaction) reaction(user, code);
    return 0;
}

std::int32_t DSM2_CALLBACK_CONV other(std::uint32_t user, void* card, E code, DSM2_EVINF info) {
    calls.push_back({user + 1000, card, code, info});
    return 0;
}

class clients : public ::testing::Test {
protected:
    clients() {
        calls.clear();
        reaction = nullptr;
    }
    ~clients() override { reaction = nullptr; }

    std::vector<std::uint32_t> users() const {
        std::vector<std::uint32_t> u;
        for (const call& c : calls) u.push_back(c.user);
        return u;
    }
    void send(E code, DSM2_HANDLE h = 7) { reg.send(card, code, instance_handle_event(h)); }

    dsm_client_registry reg;
    void* card = reinterpret_cast<void*>(0x1234);
};

TEST_F(clients, registration_rules) {
    EXPECT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    EXPECT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_REG_CB_ERROR);
    EXPECT_EQ(reg.register_client(record, 2), TDSM2_ERROR::DSM2_SUCCESS) << "another user value is another client";
    EXPECT_EQ(reg.register_client(other, 1), TDSM2_ERROR::DSM2_SUCCESS) << "another callback is another client";
    EXPECT_EQ(reg.unregister_client(record, 3), TDSM2_ERROR::DSM2_UNREG_CB_ERROR);
    EXPECT_EQ(reg.unregister_client(other, 2), TDSM2_ERROR::DSM2_UNREG_CB_ERROR);
    send(E::dsm2_ev_pnp_HwUnAvailable);
    EXPECT_EQ(users(), (std::vector<std::uint32_t>{1, 2, 1001})) << "registration order";
    for (const call& c : calls) {
        EXPECT_EQ(c.card, card);
        EXPECT_EQ(c.code, E::dsm2_ev_pnp_HwUnAvailable);
        EXPECT_EQ(c.info.instance_handle.instance, 7u);
    }
    EXPECT_EQ(reg.unregister_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    EXPECT_EQ(reg.unregister_client(record, 1), TDSM2_ERROR::DSM2_UNREG_CB_ERROR);
    calls.clear();
    send(E::dsm2_ev_pnp_RemoveHw);
    EXPECT_EQ(users(), (std::vector<std::uint32_t>{2, 1001}));
    // Registered again, it goes to the end of the order.
    EXPECT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    calls.clear();
    send(E::dsm2_ev_pnp_RemoveHw);
    EXPECT_EQ(users(), (std::vector<std::uint32_t>{2, 1001, 1}));
    reg.clear();
    calls.clear();
    send(E::dsm2_ev_pnp_RemoveHw);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.unregister_client(record, 2), TDSM2_ERROR::DSM2_UNREG_CB_ERROR) << "cleared silently";
}

// A new client hears of every present instance, in registration order, and
// the clients before it hear nothing of that.
TEST_F(clients, a_new_client_gets_the_present_instances) {
    void* cards[2] = {reinterpret_cast<void*>(0xA), reinterpret_cast<void*>(0xB)};
    reg.set_replay_source([&] {
        return std::vector<engine_event>{
            {cards[0], E::dsm2_ev_pnp_AddHw, instance_event("Card A", 11, 3)},
            {cards[1], E::dsm2_ev_pnp_AddHw, instance_event("Card B", 12, 2)},
        };
    });
    ASSERT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    ASSERT_EQ(reg.register_client(record, 2), TDSM2_ERROR::DSM2_SUCCESS);
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].user, i < 2 ? 1u : 2u);
        EXPECT_EQ(calls[i].code, E::dsm2_ev_pnp_AddHw);
        EXPECT_EQ(calls[i].card, cards[i % 2]);
        EXPECT_STREQ(calls[i].info.instance.name, i % 2 ? "Card B" : "Card A");
        EXPECT_EQ(calls[i].info.instance.instance, i % 2 ? 12u : 11u);
        EXPECT_EQ(calls[i].info.instance.clock_mode, i % 2 ? 2u : 3u);
    }
    // A refused registration replays nothing.
    EXPECT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_REG_CB_ERROR);
    EXPECT_EQ(calls.size(), 4u);
}

TEST_F(clients, payloads) {
    const std::string long_name(80, 'x');
    const DSM2_EVINF e = instance_event(long_name.c_str(), 0x01020304u, 5);
    EXPECT_EQ(std::strlen(e.instance.name), 63u);
    EXPECT_EQ(e.instance.name[63], 0);
    EXPECT_EQ(e.instance.instance, 0x01020304u);
    EXPECT_EQ(e.instance.clock_mode, 5u);
    std::uint8_t raw[72];
    std::memcpy(raw, &e, sizeof raw);
    EXPECT_EQ(raw[64], 0x04) << "handle at 64, little-endian";
    EXPECT_EQ(raw[68], 5);
    const DSM2_EVINF h = instance_handle_event(99);
    std::memcpy(raw, &h, sizeof raw);
    EXPECT_EQ(raw[0], 99);
    EXPECT_EQ(instance_event(nullptr, 1, 1).instance.name[0], 0);
}

// Callbacks that call the registry: one registers a new client (which gets
// its replay and then later events), one unregisters a client later in the
// order (which is not called any more), one unregisters itself.
TEST_F(clients, callbacks_may_call_back) {
    reg.set_replay_source(
        [&] { return std::vector<engine_event>{{card, E::dsm2_ev_pnp_AddHw, instance_event("C", 5, 3)}}; });
    for (std::uint32_t u : {1u, 2u, 3u, 4u}) ASSERT_EQ(reg.register_client(record, u), TDSM2_ERROR::DSM2_SUCCESS);
    calls.clear();
    std::vector<TDSM2_ERROR> results;
    reaction = [&](std::uint32_t user, E code) {
        if (code != E::dsm2_ev_pnp_HwAvailable) return;
        if (user == 1) results.push_back(reg.unregister_client(record, 3));
        if (user == 2) results.push_back(reg.unregister_client(record, 2));
        if (user == 4) results.push_back(reg.register_client(record, 5));
    };
    send(E::dsm2_ev_pnp_HwAvailable);
    EXPECT_EQ(results, (std::vector<TDSM2_ERROR>(3, TDSM2_ERROR::DSM2_SUCCESS)));
    // 1, 2 (unregisters itself), 3 skipped, 4 (registers 5, which gets its replay).
    ASSERT_EQ(users(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
    EXPECT_EQ(calls.back().code, E::dsm2_ev_pnp_AddHw);
    calls.clear();
    reaction = nullptr;
    send(E::dsm2_ev_pnp_HwUnAvailable);
    EXPECT_EQ(users(), (std::vector<std::uint32_t>{1, 4, 5}));
}

// An event raised by a callback during a new client's replay reaches that
// client after its replay.
TEST_F(clients, events_raised_during_a_replay_follow_it) {
    reg.set_replay_source([&] {
        return std::vector<engine_event>{{card, E::dsm2_ev_pnp_AddHw, instance_event("A", 5, 3)},
                                         {card, E::dsm2_ev_pnp_AddHw, instance_event("B", 6, 3)}};
    });
    bool raised = false;
    reaction = [&](std::uint32_t, E code) {
        if (code == E::dsm2_ev_pnp_AddHw && !raised) {
            raised = true;
            send(E::dsm2_ev_pnp_HwUnAvailable, 5);
        }
    };
    ASSERT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].info.instance.instance, 5u);
    EXPECT_EQ(calls[1].info.instance.instance, 6u);
    EXPECT_EQ(calls[2].code, E::dsm2_ev_pnp_HwUnAvailable);
}

// Value changes of a real mixer reach every client in order with the
// control's handle, type, value and client reference.
class notifying_card final : public dsm_instance_ref {
public:
    explicit notifying_card(dsm_client_registry& reg) : dsp(48000), binding(dsp), reg_(reg) {
        dsp.set_command_count(1024);
        mixer = std::make_unique<dsm_mixer>(*this, 0, 48000);
    }
    card_handle card() const override { return const_cast<notifying_card*>(this); }
    dsp_memory& memory() const override { return const_cast<dsm2::testing::card_binding&>(binding); }
    std::uint32_t product_code() const override { return dsm2::product_code("4720"); }
    std::uint32_t hw_flags() const override { return 0; }
    void notify_value_change(dsm_control& c) override { reg_.notify_value_change(card(), c); }

    simdsp::card_dsp dsp;
    dsm2::testing::card_binding binding;
    std::unique_ptr<dsm_mixer> mixer;

private:
    dsm_client_registry& reg_;
};

TEST_F(clients, value_changes_of_linked_controls) {
    notifying_card nc(reg);
    dsm2::testing::build_standard(*nc.mixer);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(reg.register_client(record, 1), TDSM2_ERROR::DSM2_SUCCESS);
    ASSERT_EQ(reg.register_client(other, 2), TDSM2_ERROR::DSM2_SUCCESS);
    dsm_control& l = *nc.mixer->sums()[0]->signals()[0]->find_control(TCONTROL_TYPE::SIGNAL_VOLUME);
    dsm_control& r = *nc.mixer->sums()[1]->signals()[0]->find_control(TCONTROL_TYPE::SIGNAL_VOLUME);
    r.set_client_ref(0xC0FFEE);
    l.full_set(float_value(-6.5f));
    ASSERT_EQ(users(), (std::vector<std::uint32_t>{1, 1002, 1, 1002}));
    for (std::size_t i = 0; i < 4; ++i) {
        const DSM2_EVINF_VALUE_CHANGE& v = calls[i].info.value_change;
        EXPECT_EQ(calls[i].code, E::dsm2_ev_ValueChange);
        EXPECT_EQ(calls[i].card, nc.card());
        EXPECT_EQ(v.id, i < 2 ? l.handle() : r.handle());
        EXPECT_EQ(v.typ, TCONTROL_TYPE::SIGNAL_VOLUME);
        EXPECT_EQ(v.val.Ufloat, -6.5f);
        EXPECT_EQ(v.client_id, i < 2 ? 0u : 0xC0FFEEu);
    }
    // A read-only text reports what its get routine shows.
    calls.clear();
    dsm_control& name = *nc.mixer->sums()[0]->find_control(TCONTROL_TYPE::SUM_NAME);
    name.full_set(text_value("Front"));
    ASSERT_FALSE(calls.empty());
    EXPECT_STREQ(calls[0].info.value_change.val.Ustring, "Front");
}

}  // namespace
