// Sample-rate changes: every band redesigned and rewritten at the new rate,
// the response at a boosted band's centre kept, a band that cannot be
// designed at the new rate kept while the others are rewritten.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/iir_dsp_control.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using dsm2::testing::peek;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

class rate_change : public ::testing::Test {
protected:
    rate_change() : card("4980", 0) {
        dsm2::testing::build_standard(m);
        dsm_filter& peak = band(0, 2);
        set(peak, T::FILTER_FREQ, int_value(1000));
        set(peak, T::FILTER_GAIN, float_value(12));
        set(peak, T::FILTER_ENABLE_BUTTON, bool_value(true));
        set(*m.routings()[0], T::ROUTE_EQ_ENABLE_BUTTON, bool_value(true));  // "DAW IN 1" after the EQ
    }
    dsm_filter& band(int ch, int b) { return *m.channels()[ch]->filters()[b]; }
    static void set(dsm_base& e, T t, const TVALUE& v) { e.find_control(t)->full_set(v); }

    // The five coefficient words of a band's stage: b0, b1, b2, -a1, -a2.
    std::array<std::uint32_t, 5> words(const dsm_filter& f) const {
        const std::uint32_t s = m.iir().filter(f.filter_index()).slot() * 8;
        return {peek(card.dsp, 0x4804 + s), peek(card.dsp, 0x4000 + s), peek(card.dsp, 0x4004 + s),
                peek(card.dsp, 0x3800 + s), peek(card.dsp, 0x3804 + s)};
    }
    static std::array<std::uint32_t, 5> expected(const iir_biquad& d) {
        return {coefficient_word(d.b0()), coefficient_word(d.b1()), coefficient_word(d.b2()),
                coefficient_word(-d.a1()), coefficient_word(-d.a2())};
    }

    // Gain of channel 1's path to "DAW IN 1" for a tone at `hz`.
    double gain_at(double hz, std::uint32_t rate) {
        const std::size_t frames = rate / 5;
        std::vector<std::int32_t> in(frames), out(frames);
        for (std::size_t n = 0; n < frames; ++n)
            in[n] = static_cast<std::int32_t>(std::lround(0.1 * (1 << 23) * std::sin(2 * std::numbers::pi * hz * n / rate)));
        std::vector<const std::int32_t*> ins(64, nullptr);
        ins[0] = in.data();
        std::vector<std::int32_t*> outs(64, nullptr);
        outs[0] = out.data();
        card.dsp.process(ins, outs, frames);
        double a = 0, b = 0;
        for (std::size_t n = frames / 2; n < frames; ++n) {
            a += double(in[n]) * in[n];
            b += double(out[n]) * out[n];
        }
        return std::sqrt(b / a);
    }

    test_card card;
    dsm_mixer& m = *card.mixer;
};

TEST_F(rate_change, every_band_is_redesigned_and_the_boost_stays_at_its_centre) {
    EXPECT_NEAR(gain_at(1000, 48000), std::pow(10.0, 12.0 / 20), 0.01);
    // A band whose type has no design is rewritten unchanged.
    set(band(1, 1), T::FILTER_TYPE_CHOOSER, filter_type_value(TBIQUAD_TYPE::IIR_NOTCH));
    const auto notch = words(band(1, 1));

    card.dsp.set_sample_rate(96000);
    const auto r = m.set_sample_rate(96000);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.kept_bands, 0u);
    EXPECT_EQ(m.sample_rate(), 96000u);
    for (const auto& c : m.channels())
        for (const auto& f : c->filters()) {
            iir_biquad fresh(f->design().type(), f->design().gain(), f->design().q(), f->design().frequency(), 96000);
            fresh.design();
            if (!iir_biquad::has_design(f->design().type())) continue;
            ASSERT_EQ(words(*f), expected(fresh)) << "channel " << c->number();
        }
    EXPECT_EQ(words(band(1, 1)), notch);
    EXPECT_NEAR(gain_at(1000, 96000), std::pow(10.0, 12.0 / 20), 0.01);
}

TEST_F(rate_change, a_band_that_cannot_be_designed_keeps_its_coefficients) {
    set(band(0, 1), T::FILTER_FREQ, int_value(14000));
    const auto high = words(band(0, 1));
    card.binding.calls.clear();
    const auto r = m.set_sample_rate(24000);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.kept_bands, 1u);
    EXPECT_EQ(words(band(0, 1)), high);
    iir_biquad fresh(TBIQUAD_TYPE::IIR_PEAK, 12, 1.2f, 1000, 24000);
    fresh.design();
    EXPECT_EQ(words(band(0, 2)), expected(fresh)) << "the next band of the same channel";
    // 48 channels of 4 bands, one kept: five words for each of the others.
    EXPECT_EQ(card.binding.calls.size(), (48u * 4 - 1) * 5);

    card.binding.calls.clear();
    EXPECT_FALSE(m.set_sample_rate(0).accepted);
    EXPECT_EQ(m.sample_rate(), 24000u);
    EXPECT_TRUE(card.binding.calls.empty());
}

}  // namespace
