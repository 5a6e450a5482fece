// Level refresh of two cards whose reads alternate: each keeps its own
// median of the last three reads of the card's meter block.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/iir_dsp_control.h"
#include "dsp/mixer_dsp_control.h"
#include "support/card_binding.h"

namespace {

using dsm2::iir_dsp_control;
using dsm2::mixer_dsp_control;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t meter_period = rate / 100;

// One card: input 0 through one stage at b0 = 0.5, summed into stored sum 0,
// which a route reads.
struct card {
    card() {
        mix.init_dsp_area();
        const std::uint32_t stage = iir.add_filter_stage(iir_dsp_control::kind_head, 0, true);
        iir.filter(stage).write_coefficients(0, 0, 0.5, 0, 0);
        store = mix.add_sum_command(true, iir, stage);
        route = mix.add_route_command(0, iir, stage);
        auto& r = mix.command(route);
        r.set_stored_sum_source(mix.command(store).stored_sum());
        r.encode();
        r.commit();
    }
    // One metering period of a constant input of `level` meter units (1/2048 of full scale).
    void play(std::uint32_t level) {
        const std::vector<std::int32_t> in(meter_period, static_cast<std::int32_t>(level * 4096));
        const std::int32_t* ip[1] = {in.data()};
        dsp.process(ip, {}, meter_period);
    }

    simdsp::card_dsp dsp{rate};
    dsm2::testing::card_binding memory{dsp};
    int object = 0;
    iir_dsp_control iir{memory, &object};
    mixer_dsp_control mix{memory, &object, 0};
    std::uint32_t store = 0, route = 0;
};

TEST(level_meters, cards_whose_reads_alternate_keep_their_own_median) {
    struct step {
        std::uint32_t level[3];
        std::uint32_t want[3];  // filtered level before the EQ chain
    };
    const step steps[] = {
        {{5, 300, 100}, {0, 0, 0}},  // the median starts from zero blocks
        {{1000, 0, 100}, {5, 0, 100}},
        {{7, 300, 0}, {7, 300, 100}},  // 5, 1000, 7 filters to 7
        {{7, 2, 50}, {7, 2, 50}},
        {{0, 2, 50}, {7, 2, 50}},  // a single 0 between equal values leaves the value
        {{7, 9, 50}, {7, 2, 50}},
    };
    // Two cards, and three, so that neither a shared block nor a shared
    // rotation goes unnoticed.
    for (std::size_t count : {2u, 3u}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<card>> cards;
        for (std::size_t i = 0; i < count; ++i) cards.push_back(std::make_unique<card>());
        for (const step& s : steps) {
            for (std::size_t i = 0; i < count; ++i) cards[i]->play(s.level[i]);
            for (std::size_t i = 0; i < count; ++i) cards[i]->mix.update_levels();
            for (std::size_t i = 0; i < count; ++i) {
                const auto& c = *cards[i];
                SCOPED_TRACE(s.level[i]);
                EXPECT_EQ(c.mix.command(c.store).decode_level(true), 4 * s.want[i]);
                EXPECT_EQ(c.mix.command(c.store).decode_level(false), 4 * (s.want[i] / 2)) << "after the half-gain stage";
                // The store takes its source before the EQ (as created); the
                // stored sum's level is 3.19 fixed point, 256 per unit.
                EXPECT_EQ(c.mix.command(c.route).decode_level(true), 4 * 256 * s.want[i]);
            }
        }
        const auto& read = cards[0]->memory.calls.back();
        EXPECT_FALSE(read.write);
        EXPECT_EQ(read.address, 0x5000u);
        EXPECT_EQ(read.count, 96u);
    }
}

}  // namespace
