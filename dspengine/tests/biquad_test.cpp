// The band design against a reference written from the textbook shelving and
// peak filters (slope term 1/Q), with the precision rules of the design: K
// in double, V and S rounded to single precision. Both are compared as the
// DSP words they become.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>

#include "common/dsm2_errors.h"
#include "dsp/iir_dsp_control.h"
#include "filter/iir_biquad.h"

namespace {

using dsm2::iir_biquad;

struct coefficients {
    long double b0, b1, b2, a1, a2;
};

// Boost sections; a cut is the boost's inverse (numerator and denominator swap).
coefficients reference(TBIQUAD_TYPE type, float gain, float q, std::uint32_t f, std::uint32_t fs) {
    const long double K = std::tan(std::numbers::pi * f / fs);
    const float v = static_cast<float>(std::pow(10.0L, static_cast<long double>(std::fabs(gain) / 20.0f)));
    const float s = static_cast<float>(std::sqrt(static_cast<long double>(v)));
    const long double V = v, S = s, Q = q, K2 = K * K;
    long double num[3], den[3] = {1 + K / Q + K2, 2 * (K2 - 1), 1 - K / Q + K2};
    switch (type) {
    case TBIQUAD_TYPE::IIR_LOWSHELVE:
        num[0] = 1 + S * K / Q + V * K2, num[1] = 2 * (V * K2 - 1), num[2] = 1 - S * K / Q + V * K2;
        break;
    case TBIQUAD_TYPE::IIR_HIGHSHELVE:
        num[0] = V + S * K / Q + K2, num[1] = 2 * (K2 - V), num[2] = V - S * K / Q + K2;
        break;
    default:
        num[0] = 1 + V * K / Q + K2, num[1] = 2 * (K2 - 1), num[2] = 1 - V * K / Q + K2;
        break;
    }
    const long double* n = num;
    const long double* d = den;
    if (gain < 0) std::swap(n, d);
    return {n[0] / d[0], n[1] / d[0], n[2] / d[0], d[1] / d[0], d[2] / d[0]};
}

std::int64_t reference_word(long double c) { return static_cast<std::int64_t>(std::trunc(c * 134217728.0L)); }
std::int64_t design_word(double c) { return static_cast<std::int32_t>(dsm2::coefficient_word(c)); }

// |H| at normalised angular frequency w.
double magnitude(const iir_biquad& d, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w);
    return std::abs((d.b0() + d.b1() * z1 + d.b2() * z1 * z1) / (1.0 + d.a1() * z1 + d.a2() * z1 * z1));
}

TEST(biquad_design, matches_the_reference_to_one_unit_of_the_dsp_word) {
    const TBIQUAD_TYPE types[] = {TBIQUAD_TYPE::IIR_LOWSHELVE, TBIQUAD_TYPE::IIR_HIGHSHELVE, TBIQUAD_TYPE::IIR_PEAK};
    const float gains[] = {-18, -12.5f, -6, -0.5f, 0, 0.1f, 6, 12, 18};
    const float qs[] = {0.2f, 0.7071f, 1.2f, 3.3f, 10};
    const std::uint32_t freqs[] = {40, 90, 1000, 2500, 9000, 14000, 16000};
    const std::uint32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    int cases = 0;
    for (TBIQUAD_TYPE t : types)
        for (float g : gains)
            for (float q : qs)
                for (std::uint32_t f : freqs)
                    for (std::uint32_t fs : rates) {
                        if (2 * f >= fs) continue;
                        iir_biquad d(t, g, q, f, fs);
                        d.design();
                        const coefficients r = reference(t, g, q, f, fs);
                        const std::pair<double, long double> pairs[] = {
                            {d.b0(), r.b0}, {d.b1(), r.b1}, {d.b2(), r.b2}, {-d.a1(), -r.a1}, {-d.a2(), -r.a2}};
                        for (const auto& [mine, ref] : pairs)
                            ASSERT_LE(std::llabs(design_word(mine) - reference_word(ref)), 1)
                                << "type " << static_cast<int>(t) << " gain " << g << " Q " << q << " f " << f << " fs " << fs;
                        if (g == 0) {  // flat
                            ASSERT_EQ(d.b0(), 1.0);
                            ASSERT_EQ(d.b1(), d.a1());
                            ASSERT_EQ(d.b2(), d.a2());
                        }
                        // The textbook gains: shelves at DC / Nyquist, the peak at its centre.
                        const double v = std::pow(10.0, g / 20.0);
                        const double w0 = 2 * std::numbers::pi * f / fs;
                        const double at = t == TBIQUAD_TYPE::IIR_LOWSHELVE ? magnitude(d, 0)
                                          : t == TBIQUAD_TYPE::IIR_HIGHSHELVE ? magnitude(d, std::numbers::pi)
                                                                              : magnitude(d, w0);
                        ASSERT_NEAR(at / v, 1.0, 1e-4) << "type " << static_cast<int>(t) << " gain " << g << " f " << f << " fs " << fs;
                        ++cases;
                    }
    EXPECT_GT(cases, 5000);
}

TEST(biquad_design, set_type_limits_the_parameters) {
    struct limit_case {
        TBIQUAD_TYPE type;
        float gain, q;
        std::uint32_t f;
        float want_gain, want_q;
        std::uint32_t want_f;
    };
    const limit_case cases[] = {
        {TBIQUAD_TYPE::IIR_LOWSHELVE, 24, 0.1f, 20, 18, 0.2f, 40},
        {TBIQUAD_TYPE::IIR_HIGHSHELVE, -30, 12, 20000, -18, 10, 16000},
        {TBIQUAD_TYPE::IIR_PEAK, 5, 1, 1000, 5, 1, 1000},
        {TBIQUAD_TYPE::IIR_NOTCH, 6, 1, 30, 0, 5, 40},
        {TBIQUAD_TYPE::IIR_NOTCH, -24, 25, 17000, -18, 20, 16000},
        {TBIQUAD_TYPE::IIR_LOWPASS, 24, 0.1f, 20, 18, 0.1f, 20},
        {TBIQUAD_TYPE::IIR_HIGHPASS, -30, 50, 30000, -18, 50, 30000},
        {static_cast<TBIQUAD_TYPE>(9), 19, 0.01f, 5, 18, 0.01f, 5},
    };
    for (const limit_case& c : cases) {
        iir_biquad d(TBIQUAD_TYPE::IIR_PEAK, 3, 1, 1000, 48000);
        d.design();
        const double before[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
        d.set_gain(c.gain);
        d.set_q(c.q);
        d.set_frequency(c.f);
        d.set_type(c.type);
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(d.type(), c.type);
        EXPECT_EQ(d.gain(), c.want_gain);
        EXPECT_EQ(d.q(), c.want_q);
        EXPECT_EQ(d.frequency(), c.want_f);
        const double after[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
        if (iir_biquad::has_design(c.type)) {
            iir_biquad fresh(c.type, c.want_gain, c.want_q, c.want_f, 48000);
            fresh.design();
            const double want[] = {fresh.a1(), fresh.a2(), fresh.b0(), fresh.b1(), fresh.b2()};
            for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], want[i]);
        } else {
            for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]) << "no design: coefficients kept";
        }
    }
}

TEST(biquad_design, refuses_what_cannot_give_a_stable_filter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct refusal {
        float gain, q;
        std::uint32_t f, fs;
    };
    const refusal cases[] = {
        {6, 1, 1000, 0}, {6, 1, 24000, 48000}, {6, 1, 30000, 48000}, {6, 1, 0, 48000},
        {6, 0, 1000, 48000}, {6, -1, 1000, 48000}, {6, nan, 1000, 48000}, {inf, 1, 1000, 48000},
        {nan, 1, 1000, 48000}, {6, 1e-44f, 1000, 48000},
    };
    for (TBIQUAD_TYPE t : {TBIQUAD_TYPE::IIR_LOWSHELVE, TBIQUAD_TYPE::IIR_HIGHSHELVE, TBIQUAD_TYPE::IIR_PEAK})
        for (const refusal& c : cases) {
            iir_biquad d(t, -3, 2, 500, 44100);
            d.design();
            const double before[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
            d.set_gain(c.gain);
            d.set_q(c.q);
            d.set_frequency(c.f);
            d.set_sample_rate(c.fs);
            try {
                d.design();
                ADD_FAILURE() << "designed gain " << c.gain << " Q " << c.q << " f " << c.f << " fs " << c.fs;
            } catch (const dsm2::dsp_error& e) {
                EXPECT_EQ(e.code(), TDSP_ERROR::coefficient_out_of_range);
            }
            const double after[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
            for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]);
        }
}

// The limits of set_type leave 16 kHz, which is half of 32 kHz: the refused
// type change leaves the band whole, type, parameters and coefficients.
TEST(biquad_design, refused_type_change_keeps_the_band) {
    iir_biquad d(TBIQUAD_TYPE::IIR_PEAK, 24, 0.1f, 20000, 44100);
    d.design();
    d.set_sample_rate(32000);
    const double before[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
    EXPECT_THROW(d.set_type(TBIQUAD_TYPE::IIR_LOWSHELVE), dsm2::dsp_error);
    EXPECT_EQ(d.type(), TBIQUAD_TYPE::IIR_PEAK);
    EXPECT_EQ(d.gain(), 24.0f);
    EXPECT_EQ(d.q(), 0.1f);
    EXPECT_EQ(d.frequency(), 20000u);
    const double after[] = {d.a1(), d.a2(), d.b0(), d.b1(), d.b2()};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]);
    // A type without a design passes the signal until one runs.
    const iir_biquad fresh(TBIQUAD_TYPE::IIR_HIGHPASS, 1, 1.2f, 100, 48000);
    EXPECT_EQ(fresh.b0(), 1.0);
    EXPECT_EQ(fresh.b1(), 0.0);
    EXPECT_EQ(fresh.a1(), 0.0);
}

}  // namespace
