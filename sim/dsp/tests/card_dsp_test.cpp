// The card's DSP driven with words assembled by hand from the address map
// and the word formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "simdsp/card_dsp.h"

namespace {

using simdsp::card_dsp;

constexpr std::uint32_t one = 0x08000000;  // 1.0 as a coefficient
constexpr std::uint32_t half = 0x04000000;
constexpr std::uint32_t quarter = 0x02000000;

std::uint32_t control(std::uint32_t slot, std::uint32_t source, bool head, bool mixer_source,
                      std::uint32_t mixer_output, bool disabled = false) {
    return (disabled ? 0x80000000u : 0) | 0x40000000u | (mixer_source ? 0x20000000u : 0) | (head ? 0x10000000u : 0) |
           mixer_output << 16 | slot << 8 | source;
}
// op: 0 sum input, 3 sum input and store, 1 route IIR output, 2 route stored sum
std::uint32_t command(std::uint32_t source, bool pre_eq, std::uint32_t index, std::uint32_t op, std::uint16_t gain) {
    return source << 25 | (pre_eq ? 0x01000000u : 0) | index << 18 | op << 16 | gain;
}

class card_dsp_test : public ::testing::Test {
protected:
    void poke(std::uint32_t address, std::uint32_t w) { ASSERT_TRUE(dsp.write(address, &w, 1)); }
    std::uint32_t peek(std::uint32_t address) {
        std::uint32_t w = 0;
        EXPECT_TRUE(dsp.read(address, &w, 1));
        return w;
    }
    void stage(std::uint32_t slot, std::uint32_t cw, std::uint32_t b0, std::uint32_t b1 = 0, std::uint32_t b2 = 0,
               std::uint32_t na1 = 0, std::uint32_t na2 = 0) {
        poke(0x4800 + 8 * slot, cw);
        poke(0x4804 + 8 * slot, b0);
        poke(0x4000 + 8 * slot, b1);
        poke(0x4004 + 8 * slot, b2);
        poke(0x3800 + 8 * slot, na1);
        poke(0x3804 + 8 * slot, na2);
    }
    // Runs `in` (per input channel) through the DSP; returns every output channel.
    std::vector<std::vector<std::int32_t>> run(const std::vector<std::vector<std::int32_t>>& in, std::size_t frames) {
        std::vector<const std::int32_t*> ip(card_dsp::input_channels, nullptr);
        for (std::size_t c = 0; c < in.size(); ++c)
            if (!in[c].empty()) ip[c] = in[c].data();
        std::vector<std::vector<std::int32_t>> out(card_dsp::output_channels, std::vector<std::int32_t>(frames));
        std::vector<std::int32_t*> op;
        for (auto& o : out) op.push_back(o.data());
        dsp.process(ip, op, frames);
        return out;
    }

    card_dsp dsp{48000};
};

TEST_F(card_dsp_test, memory_window_rules) {
    struct access {
        std::uint32_t address;
        std::size_t count;
        bool write;
        bool ok;
    };
    const access cases[] = {
        {0x2800, 1, true, true},   {0x27FC, 1, false, false}, {0x2802, 1, true, false},
        {0x57FC, 1, true, true},   {0x57FC, 2, false, false}, {0x5800, 1, false, false},
        {0x5000, 1, true, false},  {0x517C, 1, true, false},  {0x4FFC, 2, true, false},
        {0x5180, 1, true, true},   {0x5000, 96, false, true}, {0x5400, 64, true, true},
    };
    const std::vector<std::uint32_t> words(96, 0xA5A5A5A5u);
    std::vector<std::uint32_t> scratch(96);
    for (const access& a : cases) {
        const bool ok = a.write ? dsp.write(a.address, words.data(), a.count) : dsp.read(a.address, scratch.data(), a.count);
        EXPECT_EQ(ok, a.ok) << std::hex << a.address << " count " << a.count;
    }
    EXPECT_EQ(peek(0x4FFC), 0u) << "a refused write changes nothing";
    EXPECT_EQ(peek(0x5000), 0u) << "the meter block is read only";
    EXPECT_EQ(peek(0x5400), 0xA5A5A5A5u);
}

TEST_F(card_dsp_test, biquad_coefficients_sit_at_their_addresses) {
    // y[n] = x + 0.5 x[n-1] + 0.25 x[n-2] + 0.5 y[n-1] - 0.25 y[n-2]
    stage(3, control(3, 2, true, true, 0), one, half, quarter, half, static_cast<std::uint32_t>(-static_cast<std::int32_t>(quarter)));
    poke(0x2800, command(0, false, 5, 1, 0x2000));
    std::vector<std::vector<std::int32_t>> in(3);
    in[2] = {1 << 20, 0, 0, 0, 0};
    const auto out = run(in, 5);
    const double expected[] = {1.0, 1.0, 0.5, -0.0, -0.125};
    for (int n = 0; n < 5; ++n) EXPECT_EQ(out[5][n], std::lround(expected[n] * (1 << 20))) << "n " << n;
}

TEST_F(card_dsp_test, cascade_bypass_and_pre_eq_source) {
    stage(0, control(0, 1, true, false, 0), half);
    stage(4, control(4, 0, false, true, 0), half);
    poke(0x2800 + 4 * 1023, command(0, false, 0, 1, 0x2000));  // after the chain
    poke(0x2800 + 4 * 1022, command(0, true, 1, 1, 0x2000));   // before it
    std::vector<std::vector<std::int32_t>> in(2);
    in[1] = {400000, -800000};
    auto out = run(in, 2);
    EXPECT_EQ(out[0], (std::vector<std::int32_t>{100000, -200000}));
    EXPECT_EQ(out[1], in[1]);

    poke(0x4800 + 8 * 4, control(4, 0, false, true, 0, true));  // bypass the second stage
    out = run(in, 2);
    EXPECT_EQ(out[0], (std::vector<std::int32_t>{200000, -400000}));

    poke(0x4800 + 8 * 4, control(4, 0, false, true, 0) & ~0x40000000u);  // not a stage of the program
    out = run(in, 2);
    EXPECT_EQ(out[0], (std::vector<std::int32_t>{0, 0}));
}

// A stage, or a route of a stored sum, that reads what comes after it in
// the program hears it one frame late; read in order, in the same frame.
// Long runs cross the DSP's inner blocks of frames.
TEST_F(card_dsp_test, what_is_read_before_it_is_computed_comes_a_frame_late) {
    struct row {
        const char* what;
        bool late_stage, late_route;
        std::size_t delay;
    };
    const row rows[] = {{"in order", false, false, 0}, {"stage reads a later slot", true, false, 1},
                        {"route before the store", false, true, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::uint32_t> clear((0x5000 - 0x2800) / 4, 0);
        ASSERT_TRUE(dsp.write(0x2800, clear.data(), clear.size()));
        // The head in slot 8; the cascaded stage in slot 0 (reads later) or 12.
        stage(8, control(8, 0, true, false, 0), one);
        const std::uint32_t second = r.late_stage ? 0 : 12;
        stage(second, control(second, 8, false, true, 3), one);
        // Sum of mixer output 3 stored as sum 5, routed to output 2.
        const std::uint32_t store_at = r.late_route ? 1000 : 0;
        const std::uint32_t route_at = r.late_route ? 10 : 1023;
        poke(0x2800 + 4 * store_at, command(3, false, 5, 3, 0x2000));
        poke(0x2800 + 4 * route_at, command(5, false, 2, 2, 0x2000));
        std::vector<std::vector<std::int32_t>> in(1, std::vector<std::int32_t>(100));
        for (std::size_t n = 0; n < in[0].size(); ++n) in[0][n] = static_cast<std::int32_t>(1000 * n + 7);
        const auto out = run(in, in[0].size());
        for (std::size_t n = 0; n < in[0].size(); ++n)
            ASSERT_EQ(out[2][n], n < r.delay ? 0 : in[0][n - r.delay]) << "frame " << n;
    }
}

TEST_F(card_dsp_test, sums_stores_and_routes) {
    stage(0, control(0, 0, true, true, 0), one);
    stage(1, control(1, 1, true, true, 1), one);
    poke(0x2800, command(0, true, 0, 0, 0x1000));            // 0.5 * in0
    poke(0x2804, command(1, true, 2, 3, 0xE000));            // - in1, store as sum 2
    poke(0x2808, command(1, true, 0, 3, 0x2000));            // a new sum: in1, store as sum 0
    poke(0x2800 + 4 * 1023, command(2, false, 7, 2, 0x4000));  // 2 * sum 2 to output 7
    poke(0x2800 + 4 * 1022, command(0, false, 7, 2, 0x2000));  // + sum 0
    poke(0x2800 + 4 * 1021, command(0, false, 8, 1, 0x8000));  // -4 * in0 to output 8
    std::vector<std::vector<std::int32_t>> in = {{100000}, {30000}};
    auto out = run(in, 1);
    EXPECT_EQ(out[7][0], 2 * (50000 - 30000) + 30000);
    EXPECT_EQ(out[8][0], -400000);

    dsp.set_command_count(256);  // the routes at the top are no longer run
    out = run(in, 1);
    EXPECT_EQ(out[7][0], 0);
    EXPECT_EQ(out[8][0], 0);
}

TEST_F(card_dsp_test, outputs_saturate_at_full_scale) {
    stage(0, control(0, 0, true, true, 0), one);
    poke(0x2800 + 4 * 1023, command(0, false, 0, 1, 0x7FFF));
    std::vector<std::vector<std::int32_t>> in = {{card_dsp::full_scale / 2, -card_dsp::full_scale / 2}};
    const auto out = run(in, 2);
    EXPECT_EQ(out[0][0], card_dsp::full_scale - 1);
    EXPECT_EQ(out[0][1], -card_dsp::full_scale);
}

TEST_F(card_dsp_test, meter_block_holds_peaks_of_the_last_period) {
    stage(0, control(0, 0, true, true, 3), half);
    poke(0x2800, command(3, false, 5, 3, 0x2000));  // store the post-EQ signal as sum 5
    const std::size_t period = 480;                 // 10 ms at 48 kHz
    std::vector<std::vector<std::int32_t>> in(1, std::vector<std::int32_t>(period, 0));
    in[0][17] = -(1 << 22);  // half scale
    run(in, period - 1);
    EXPECT_EQ(peek(0x5000 + 4 * 3), 0u) << "published only when the period ends";
    run({{0}}, 1);
    EXPECT_EQ(peek(0x5000 + 4 * 3), (512u << 16) | 1024u);  // 5.11: after 0.25, before 0.5
    EXPECT_EQ(peek(0x5000 + 4 * (64 + 5)), 131072u);       // 3.19: 0.25
    run({std::vector<std::int32_t>(period, 0)}, period);
    EXPECT_EQ(peek(0x5000 + 4 * 3), 0u) << "each period starts afresh";
}

}  // namespace
