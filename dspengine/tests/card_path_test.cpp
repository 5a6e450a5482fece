// Words encoded by the command layer, run by the card's DSP on test tones:
// two chained channels, a stored sum of both and routes to the outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/iir_dsp_control.h"
#include "dsp/mixer_dsp_control.h"
#include "filter/iir_biquad.h"
#include "support/card_binding.h"

namespace {

using dsm2::iir_biquad;
using dsm2::iir_dsp_control;
using dsm2::mixer_dsp_control;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t frames = 9600;  // 200 ms

std::vector<std::int32_t> tone(double amplitude, double hz) {
    std::vector<std::int32_t> s(frames);
    for (std::size_t n = 0; n < frames; ++n)
        s[n] = static_cast<std::int32_t>(std::lround(amplitude * (1 << 23) * std::sin(2 * std::numbers::pi * hz * n / rate)));
    return s;
}

// RMS over the second half (the filters have settled by then).
double rms(const std::vector<std::int32_t>& s) {
    double acc = 0;
    for (std::size_t n = frames / 2; n < frames; ++n) acc += double(s[n]) * s[n];
    return std::sqrt(acc / (frames - frames / 2));
}

class card_path : public ::testing::Test {
protected:
    static constexpr std::uint32_t out_a = 0, out_sum = 2;

    card_path() {
        iir.init_dsp_area();
        mix.init_dsp_area();
        // Channel A: input 4 through two bands; channel B: input 9 through two bands.
        a_head = iir.add_filter_stage(iir_dsp_control::kind_head, 4, false);
        a_out = iir.add_filter_stage(iir_dsp_control::kind_cascaded, a_head, true);
        b_head = iir.add_filter_stage(iir_dsp_control::kind_head, 9, false);
        b_out = iir.add_filter_stage(iir_dsp_control::kind_cascaded, b_head, true);
        for (std::uint32_t f : {a_head, a_out, b_head, b_out}) iir.filter(f).write_coefficients(0, 0, 1, 0, 0);

        // Stored sum = 0.5 A + 0.75 B; it goes to out_sum at 2.0, A alone to out_a at 1.5.
        const std::uint32_t sum_a = mix.add_sum_command(false, iir, a_out);
        store = mix.add_sum_command(true, iir, b_out);
        set_gain(sum_a, 0x1000);
        set_gain(store, 0x1800);
        route_a = mix.add_route_command(out_a, iir, a_out);
        set_gain(route_a, 0x3000);
        route_sum = mix.add_route_command(out_sum, iir, b_out);
        auto& r = mix.command(route_sum);
        r.set_stored_sum_source(mix.command(store).stored_sum());
        set_gain(route_sum, 0x4000);
    }
    void set_gain(std::uint32_t command, std::uint16_t gain) {
        auto& c = mix.command(command);
        c.set_gain(gain);
        c.encode();
        c.commit();
    }
    void set_pre_eq(std::uint32_t command, bool pre_eq) {
        auto& c = mix.command(command);
        c.set_pre_eq(pre_eq);
        c.encode();
        c.commit();
    }
    void run() {
        std::vector<const std::int32_t*> in(simdsp::card_dsp::input_channels, nullptr);
        in[4] = tone_a.data();
        in[9] = tone_b.data();
        out.assign(simdsp::card_dsp::output_channels, std::vector<std::int32_t>(frames));
        std::vector<std::int32_t*> op;
        for (auto& o : out) op.push_back(o.data());
        dsp.process(in, op, frames);
    }
    // A's second band as designed.
    void tune_band(TBIQUAD_TYPE type, float gain, float q, std::uint32_t hz) {
        iir_biquad d(type, gain, q, hz, rate);
        d.design();
        iir.filter(a_out).write_coefficients(d.a1(), d.a2(), d.b0(), d.b1(), d.b2());
    }

    simdsp::card_dsp dsp{rate};
    dsm2::testing::card_binding memory{dsp};
    iir_dsp_control iir{memory, nullptr};
    mixer_dsp_control mix{memory, nullptr, 0};
    std::uint32_t a_head, a_out, b_head, b_out, store, route_a, route_sum;
    std::vector<std::int32_t> tone_a = tone(0.2, 1000), tone_b = tone(0.1, 300);
    std::vector<std::vector<std::int32_t>> out;
};

TEST_F(card_path, tones_come_out_with_the_gains_of_their_paths) {
    run();
    for (std::size_t n = 0; n < frames; ++n) {
        ASSERT_NEAR(out[out_a][n], 1.5 * tone_a[n], 1.0) << n;
        ASSERT_NEAR(out[out_sum][n], 2.0 * (0.5 * tone_a[n] + 0.75 * tone_b[n]), 1.0) << n;
    }
    for (std::size_t c = 0; c < out.size(); ++c) {
        if (c == out_a || c == out_sum) continue;
        EXPECT_EQ(rms(out[c]), 0.0) << "output " << c;
    }
}

TEST_F(card_path, the_phase_bit_flips_the_sign) {
    auto& r = mix.command(route_a);
    r.set_phase_invert(true);
    r.encode();
    r.commit();
    auto& s = mix.command(store);
    s.set_phase_invert(true);
    s.encode();
    s.commit();
    run();
    for (std::size_t n = 0; n < frames; ++n) {
        ASSERT_NEAR(out[out_a][n], -1.5 * tone_a[n], 1.0) << n;
        ASSERT_NEAR(out[out_sum][n], 2.0 * (0.5 * tone_a[n] - 0.75 * tone_b[n]), 1.0) << n;
    }
}

TEST_F(card_path, a_peak_band_of_12_db_gives_12_db_at_its_centre) {
    set_gain(route_a, 0x2000);
    set_pre_eq(route_a, false);
    tune_band(TBIQUAD_TYPE::IIR_PEAK, 12, 2, 1000);
    run();
    EXPECT_NEAR(20 * std::log10(rms(out[out_a]) / rms(tone_a)), 12.0, 0.01);

    // Off its centre the band gives what its coefficients say.
    iir_biquad d(TBIQUAD_TYPE::IIR_PEAK, 12, 2, 4000, rate);
    d.design();
    const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * 1000 / rate);
    const double want = std::abs((d.b0() + d.b1() * z1 + d.b2() * z1 * z1) / (1.0 + d.a1() * z1 + d.a2() * z1 * z1));
    tune_band(TBIQUAD_TYPE::IIR_PEAK, 12, 2, 4000);
    run();
    EXPECT_NEAR(20 * std::log10(rms(out[out_a]) / rms(tone_a)), 20 * std::log10(want), 0.01);
}

TEST_F(card_path, the_pre_eq_bit_bypasses_the_bands) {
    tune_band(TBIQUAD_TYPE::IIR_LOWSHELVE, -18, 0.7f, 16000);  // cuts 1 kHz by nearly 18 dB
    set_pre_eq(route_a, true);
    run();
    for (std::size_t n = 0; n < frames; ++n) ASSERT_NEAR(out[out_a][n], 1.5 * tone_a[n], 1.0) << n;
    set_pre_eq(route_a, false);
    run();
    EXPECT_LT(20 * std::log10(rms(out[out_a]) / (1.5 * rms(tone_a))), -17.0);
}

TEST_F(card_path, a_route_follows_a_new_source_stage) {
    mix.set_route_source(route_a, iir, b_out);
    run();
    for (std::size_t n = 0; n < frames; ++n) ASSERT_NEAR(out[out_a][n], 1.5 * tone_b[n], 1.0) << n;
}

}  // namespace
