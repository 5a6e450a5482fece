// The DSP command layer writing into the card's DSP memory: allocation,
// refusals in their order, word encodings and the start-up clears.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/dsm2_errors.h"
#include "dsp/iir_dsp_control.h"
#include "dsp/mixer_dsp_control.h"
#include "support/card_binding.h"

namespace {

using dsm2::iir_dsp_control;
using dsm2::mixer_dsp_control;
using dsm2::testing::card_binding;
using dsm2::testing::peek;

constexpr std::uint32_t head = iir_dsp_control::kind_head;
constexpr std::uint32_t cascaded = iir_dsp_control::kind_cascaded;

TDSP_ERROR refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const dsm2::dsp_error& e) {
        return e.code();
    }
    return static_cast<TDSP_ERROR>(0);
}

class dsp_layer : public ::testing::Test {
protected:
    explicit dsp_layer(std::uint32_t dsp_type = 0) : mix(memory, card, dsp_type) {}
    std::uint32_t poke(std::uint32_t address, std::uint32_t w) {
        dsp.write(address, &w, 1);
        return w;
    }
    // Heads on input 0 until `count` stages exist.
    void fill_heads(std::uint32_t count, bool mixer_source = false) {
        while (iir.stage_count() < count) iir.add_filter_stage(head, 0, mixer_source);
    }

    simdsp::card_dsp dsp;
    card_binding memory{dsp};
    int card_object = 0;
    dsm2::card_handle card = &card_object;
    iir_dsp_control iir{memory, card};
    mixer_dsp_control mix;
};

class dsp_layer_small_budget : public dsp_layer {
protected:
    dsp_layer_small_budget() : dsp_layer(2) {}
};

TEST_F(dsp_layer, iir_start_up_clears_slot_zero_only) {
    const std::uint32_t slot0[] = {0x4800, 0x4804, 0x4000, 0x4004, 0x3800, 0x3804};
    for (std::uint32_t a : slot0) {
        poke(a, 0x11111111);
        poke(a + 8, 0x22222222);
    }
    memory.calls.clear();
    iir.init_dsp_area();
    ASSERT_EQ(memory.calls.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(memory.calls[i].write);
        EXPECT_EQ(memory.calls[i].address, slot0[i]) << "in this order";
        EXPECT_EQ(memory.calls[i].count, 1u);
        EXPECT_EQ(peek(dsp, slot0[i]), 0u);
        EXPECT_EQ(peek(dsp, slot0[i] + 8), 0x22222222u);
    }
}

TEST_F(dsp_layer_small_budget, mixer_start_up_clears_every_command_word_one_by_one) {
    poke(0x37FC, 0x33333333);
    memory.calls.clear();
    mix.init_dsp_area();
    ASSERT_EQ(memory.calls.size(), 1024u);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        EXPECT_EQ(memory.calls[i].address, 0x2800 + 4 * i);
        EXPECT_EQ(memory.calls[i].count, 1u);
        EXPECT_EQ(memory.calls[i].first_word, 0u);
    }
    EXPECT_EQ(peek(dsp, 0x37FC), 0u);
}

TEST_F(dsp_layer, stages_take_slots_and_encode_their_control_words) {
    struct add_case {
        std::uint32_t kind, source;
        bool mixer_source;
        std::uint32_t want_slot, want_word;
    };
    const add_case cases[] = {
        {head, 5, false, 0, 0x50000005},      // filter 0: mixer output index 0 though not a source
        {cascaded, 0, true, 4, 0x60000400},   // filter 1 behind slot 0, mixer output 0
        {head, 63, true, 1, 0x7001013F},      // filter 2, mixer output 1
        {cascaded, 2, false, 5, 0x40020501},  // filter 3 behind slot 1
        {cascaded, 1, false, 8, 0x40020804},  // filter 4 behind slot 4
        {head, 7, false, 2, 0x50020207},
    };
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        const add_case& c = cases[i];
        EXPECT_EQ(iir.add_filter_stage(c.kind, c.source, c.mixer_source), i);
        const auto& stage = iir.filter(i);
        EXPECT_EQ(stage.slot(), c.want_slot) << "filter " << i;
        EXPECT_EQ(peek(dsp, 0x4800 + 8 * c.want_slot), c.want_word) << "filter " << i;
    }
    EXPECT_EQ(iir.mixer_outputs(), 2u);
}

TEST_F(dsp_layer, a_cascaded_stage_sits_four_slots_behind) {
    fill_heads(11);
    ASSERT_EQ(iir.filter(10).slot(), 10u);
    EXPECT_EQ(iir.filter(iir.add_filter_stage(cascaded, 10, false)).slot(), 14u);
    EXPECT_EQ(iir.filter(iir.add_filter_stage(head, 3, false)).slot(), 11u);
}

TEST_F(dsp_layer, refused_stages_claim_and_write_nothing) {
    struct refusal_case {
        const char* what;
        std::uint32_t heads_before;  // non-mixer-source heads first
        std::uint32_t sources_before;
        std::uint32_t kind, source;
        bool mixer_source;
        TDSP_ERROR want;
    };
    const refusal_case cases[] = {
        {"65th mixer source", 0, 64, head, 0, true, TDSP_ERROR::iir_slots_full},
        {"65th mixer source before a bad channel", 0, 64, head, 64, true, TDSP_ERROR::iir_slots_full},
        {"input channel 64", 0, 0, head, 64, false, TDSP_ERROR::invalid_source_slot},
        {"no such preceding stage", 3, 0, cascaded, 3, false, TDSP_ERROR::invalid_filter_id},
        {"no free slot", 256, 0, head, 0, false, TDSP_ERROR::iir_slots_full},
        {"no slot four behind", 253, 0, cascaded, 252, false, TDSP_ERROR::iir_slots_full},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        simdsp::card_dsp card_dsp;
        card_binding mem(card_dsp);
        iir_dsp_control table(mem, card);
        while (table.stage_count() < c.heads_before) table.add_filter_stage(head, 0, false);
        while (table.mixer_outputs() < c.sources_before) table.add_filter_stage(head, 0, true);
        const std::uint32_t stages = table.stage_count(), writes = static_cast<std::uint32_t>(mem.calls.size());
        EXPECT_EQ(refusal([&] { table.add_filter_stage(c.kind, c.source, c.mixer_source); }), c.want);
        EXPECT_EQ(table.stage_count(), stages);
        EXPECT_EQ(mem.calls.size(), writes);
        if (stages < 256) {
            EXPECT_EQ(table.filter(table.add_filter_stage(head, 1, false)).slot(), stages) << "the lowest free slot";
        }
    }
    EXPECT_EQ(iir.add_filter_stage(2, 0, true), 0u) << "an unknown kind does nothing";
    EXPECT_EQ(iir.stage_count(), 0u);
    EXPECT_TRUE(memory.calls.empty());
}

TEST_F(dsp_layer, head_source_changes) {
    const std::uint32_t h = iir.add_filter_stage(head, 2, true);
    const std::uint32_t c = iir.add_filter_stage(cascaded, h, false);
    EXPECT_EQ(refusal([&] { iir.filter(c).set_head_source(3); }), TDSP_ERROR::iir_restriction);
    EXPECT_EQ(refusal([&] { iir.filter(h).set_head_source(64); }), TDSP_ERROR::invalid_source_slot);
    iir.filter(h).set_head_source(9);
    EXPECT_EQ(peek(dsp, 0x4800), 0x70000009u);
    iir.filter(h).set_enabled(false);
    iir.filter(h).encode();
    iir.filter(h).commit();
    EXPECT_EQ(peek(dsp, 0x4800), 0xF0000009u);
}

TEST(coefficient_format, truncates_toward_zero_and_refuses_what_it_cannot_hold) {
    const struct {
        double value;
        std::uint32_t word;
    } cases[] = {
        {-1.5, 0xF4000000},
        {1.0 - std::ldexp(1.0, -30), 0x07FFFFFF},
        {-(1.0 - std::ldexp(1.0, -30)), 0xF8000001},
        {std::ldexp(1.0, -28), 0},
        {-std::ldexp(1.0, -28), 0},
        {16.0 - std::ldexp(1.0, -27), 0x7FFFFFFF},
        {-16.0, 0x80000000},
        {-16.0 - std::ldexp(1.0, -28), 0x80000000},
    };
    for (const auto& c : cases) EXPECT_EQ(dsm2::coefficient_word(c.value), c.word) << c.value;
    for (double bad : {16.0, -16.0 - std::ldexp(1.0, -27), std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e300})
        EXPECT_EQ(refusal([&] { dsm2::coefficient_word(bad); }), TDSP_ERROR::coefficient_out_of_range) << bad;
}

TEST_F(dsp_layer, coefficients_are_written_in_order_with_the_feedback_negated) {
    fill_heads(3);
    auto& stage = iir.filter(2);
    memory.calls.clear();
    stage.write_coefficients(-1.5, 0.25, 1.0, -0.5, 2.0);
    const std::uint32_t want[][2] = {
        {0x4804 + 16, 0x08000000}, {0x4000 + 16, 0xFC000000}, {0x4004 + 16, 0x10000000},
        {0x3800 + 16, 0x0C000000}, {0x3804 + 16, 0xFE000000},
    };
    ASSERT_EQ(memory.calls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(memory.calls[i].address, want[i][0]);
        EXPECT_EQ(peek(dsp, want[i][0]), want[i][1]);
    }
    memory.calls.clear();
    EXPECT_EQ(refusal([&] { stage.write_coefficients(0, 0, 1, 0, std::nan("")); }), TDSP_ERROR::coefficient_out_of_range);
    EXPECT_EQ(refusal([&] { stage.write_coefficients(-16.5, 0, 1, 0, 0); }), TDSP_ERROR::coefficient_out_of_range);
    EXPECT_TRUE(memory.calls.empty()) << "nothing of a refused set is written";
    EXPECT_EQ(peek(dsp, 0x4804 + 16), 0x08000000u);
}

TEST_F(dsp_layer_small_budget, commands_fill_the_budget_from_both_ends) {
    const std::uint32_t src = iir.add_filter_stage(head, 0, true);
    fill_heads(4, true);
    ASSERT_EQ(mix.budget(), 256u);
    const std::uint32_t first_sum = mix.add_sum_command(false, iir, 3);
    const std::uint32_t first_route = mix.add_route_command(9, iir, src);
    EXPECT_EQ(mix.command(first_sum).position(), 0u);
    EXPECT_EQ(mix.command(first_route).position(), 255u);
    EXPECT_EQ(peek(dsp, 0x2800), 0x07002000u);  // source 3, pre-EQ, unity
    EXPECT_EQ(peek(dsp, 0x2BFC), 0x01252000u);  // source 0, pre-EQ, output 9, route
    const std::uint32_t store = mix.add_sum_command(true, iir, 1);
    EXPECT_EQ(peek(dsp, 0x2804), 0x03032000u);  // source 1, stored sum 0, store

    while (mix.command_count() < 256) mix.add_sum_command(false, iir, src);
    EXPECT_EQ(mix.command(mix.command_count() - 1).position(), 254u);
    EXPECT_EQ(refusal([&] { mix.add_sum_command(false, iir, src); }), TDSP_ERROR::mix_full);
    EXPECT_EQ(refusal([&] { mix.add_route_command(0, iir, 99); }), TDSP_ERROR::mix_full) << "the budget first";
    EXPECT_EQ(mix.command(store).stored_sum(), 0u);
}

TEST_F(dsp_layer, command_refusals_come_in_their_order_and_claim_nothing) {
    const std::uint32_t src = iir.add_filter_stage(head, 0, true);
    const std::uint32_t inner = iir.add_filter_stage(cascaded, src, false);
    const std::uint32_t route = mix.add_route_command(0, iir, src);
    const std::uint32_t sum = mix.add_sum_command(false, iir, src);
    struct refusal_case {
        const char* what;
        std::function<void()> call;
        TDSP_ERROR want;
    };
    const refusal_case cases[] = {
        {"sum from no stage", [&] { mix.add_sum_command(true, iir, 7); }, TDSP_ERROR::invalid_filter_id},
        {"sum from an inner stage", [&] { mix.add_sum_command(false, iir, inner); }, TDSP_ERROR::mix_restriction},
        {"route from no stage to channel 64", [&] { mix.add_route_command(64, iir, 7); }, TDSP_ERROR::invalid_filter_id},
        {"route from an inner stage to 64", [&] { mix.add_route_command(64, iir, inner); }, TDSP_ERROR::invalid_mix_destination},
        {"route from an inner stage", [&] { mix.add_route_command(1, iir, inner); }, TDSP_ERROR::mix_restriction},
        {"source of no command", [&] { mix.set_route_source(9, iir, 7); }, TDSP_ERROR::invalid_signal_id},
        {"source from no stage", [&] { mix.set_route_source(route, iir, 7); }, TDSP_ERROR::invalid_filter_id},
        {"source from an inner stage", [&] { mix.set_route_source(sum, iir, inner); }, TDSP_ERROR::mix_restriction},
        {"source of a sum command", [&] { mix.set_route_source(sum, iir, src); }, TDSP_ERROR::mix_restriction},
    };
    for (const refusal_case& c : cases) {
        const std::size_t writes = memory.calls.size();
        EXPECT_EQ(refusal(c.call), c.want) << c.what;
        EXPECT_EQ(memory.calls.size(), writes) << c.what;
    }
    EXPECT_EQ(mix.command_count(), 2u);
    EXPECT_EQ(mix.command(mix.add_sum_command(false, iir, src)).position(), 1u);
    EXPECT_EQ(mix.command(mix.add_route_command(2, iir, src)).position(), 1022u);

    for (std::uint32_t n = 0; n < 32; ++n) mix.add_sum_command(true, iir, src);
    EXPECT_EQ(refusal([&] { mix.add_sum_command(true, iir, src); }), TDSP_ERROR::mix_full) << "33rd store";
    EXPECT_EQ(mix.stored_sums(), 32u);
}

TEST_F(dsp_layer, command_words_follow_their_fields) {
    fill_heads(6, true);
    const std::uint32_t route = mix.add_route_command(63, iir, 5);
    auto& code = mix.command(route);
    struct word_case {
        const char* what;
        std::function<void()> change;
        std::uint32_t want;
    };
    const word_case cases[] = {
        {"phase-inverted unity", [&] { code.set_phase_invert(true); }, 0x0BFDE000},
        {"largest gain inverted", [&] { code.set_gain(0x7FFF); }, 0x0BFD8001},
        {"after the EQ", [&] { code.set_pre_eq(false); }, 0x0AFD8001},
        {"gain 0", [&] { code.set_gain(0); }, 0x0AFD0000},
        {"reads stored sum 17", [&] { code.set_stored_sum_source(17); }, 0x22FE0000},
        {"back to stage 2", [&] { code.set_phase_invert(false), code.set_gain(8192), mix.set_route_source(route, iir, 2); }, 0x04FD2000},
    };
    for (const word_case& c : cases) {
        c.change();
        code.encode();
        code.commit();
        EXPECT_EQ(peek(dsp, 0x37FC), c.want) << c.what;
    }
}

}  // namespace
