// Audio through the card's DSP model, steered by the mixer model: tones in,
// controls moved as a client moves them, levels at the card's outputs as the
// gain products predict.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "model/dsm_gains.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

constexpr std::size_t frames = 4800;

std::vector<std::int32_t> tone(double amplitude, double hz) {
    std::vector<std::int32_t> s(frames);
    for (std::size_t n = 0; n < frames; ++n)
        s[n] = static_cast<std::int32_t>(std::lround(amplitude * (1 << 23) * std::sin(2 * std::numbers::pi * hz * n / 48000)));
    return s;
}

double rms(const std::vector<std::int32_t>& s) {
    double acc = 0;
    for (std::size_t n = frames / 2; n < frames; ++n) acc += double(s[n]) * s[n];
    return std::sqrt(acc / (frames - frames / 2)) / (1 << 23);
}

// Model "4980" in the standard layout: input "Analog 1" and "Analog 2" (DSP
// inputs 0 and 1) carry tones; the routings of outputs "Analog 1" .. "Analog
// 3" (DSP outputs 32 .. 34) play Master L, Aux 1 and Master R.
class mixer_audio : public ::testing::Test {
protected:
    mixer_audio() : card("4980", 0) {
        dsm2::testing::build_standard(m);
        for (int i = 0; i < 3; ++i) set(*route(i), T::ROUTE_INPUT_SELECTOR, id_value(sum(i == 0 ? 0 : i == 1 ? 4 : 1).handle()));
    }

    dsm_sum& sum(int k) { return *m.sums()[k]; }
    dsm_channel& channel(int k) { return *m.channels()[k]; }
    dsm_signal& signal(int ch, int k) { return *sum(k).signals()[ch]; }
    dsm_routing* route(int i) { return m.routings()[32 + i].get(); }
    static void set(dsm_base& e, T type, const TVALUE& v) {
        dsm_control* c = e.find_control(type);
        ASSERT_NE(c, nullptr) << control_type_name(static_cast<std::uint32_t>(type));
        c->full_set(v);
    }
    std::uint16_t gain_field(const dsm_signal& s) const { return m.mix().command(s.command_index()).word() & 0xFFFF; }

    // Runs the card; returns the RMS (relative to full scale) of DSP outputs 32 .. 34.
    std::array<double, 3> run() {
        std::vector<const std::int32_t*> in(64, nullptr);
        in[0] = a.data();
        in[1] = b.data();
        std::vector<std::vector<std::int32_t>> out(3, std::vector<std::int32_t>(frames));
        std::vector<std::int32_t*> outs(64, nullptr);
        for (int i = 0; i < 3; ++i) outs[32 + i] = out[i].data();
        card.dsp.process(in, outs, frames);
        return {rms(out[0]), rms(out[1]), rms(out[2])};
    }

    test_card card;
    dsm_mixer& m = *card.mixer;
    std::vector<std::int32_t> a = tone(0.25, 1000), b = tone(0.125, 1500);
    const double ra = rms(a), rb = rms(b);
};

TEST_F(mixer_audio, default_master_path_is_exactly_unity) {
    // Channel 1 hard left on Master L (+3 dB) at sum volume -3 dB; channel 2 hard right.
    EXPECT_EQ(gain_field(signal(0, 0)), 0x2000);
    EXPECT_EQ(gain_field(signal(1, 1)), 0x2000);
    EXPECT_EQ(gain_field(signal(1, 0)), 0) << "-130 dB quantises to nothing";
    EXPECT_EQ(gain_field(signal(0, 4)), 0) << "auxiliary sends start at -102 dB";
    const auto out = run();
    EXPECT_NEAR(out[0], ra, 1e-6);
    EXPECT_NEAR(out[2], rb, 1e-6);
    EXPECT_LT(out[1], 1e-6);
}

TEST_F(mixer_audio, fader_pan_and_sum_volume_give_the_predicted_level) {
    set(signal(0, 0), T::SIGNAL_VOLUME, float_value(-6.0f));
    set(signal(0, 0), T::SIGNAL_PANNING, int_value(50));
    set(sum(0), T::SUM_VOLUME, float_value(-1.5f));
    set(channel(0), T::CHANNEL_GAIN, float_value(4.0f));
    // The product in the order of the path: channel, signal, sum.
    const float g = db_factor(4.0f) * db_factor(-6.0f) * pan_factor(50, TPANNING::LEFT) * db_factor(-1.5f);
    const auto q = static_cast<std::uint16_t>(g * 8192.0f);
    EXPECT_EQ(gain_field(signal(0, 0)), q);
    EXPECT_NEAR(pan_factor(50, TPANNING::LEFT), std::pow(10.0, -0.8125), 1e-7);
    // The linked signal on Master R took the fader and the pan.
    EXPECT_EQ(signal(0, 1).find_control(T::SIGNAL_VOLUME)->value().Ufloat, -6.0f);
    EXPECT_EQ(signal(0, 1).find_control(T::SIGNAL_PANNING)->value().Uint, 50);
    const auto out = run();
    EXPECT_NEAR(out[0], ra * q / 8192.0, 2e-5);
    // A post-fader send on Aux 1 follows the channel's master fader.
    set(signal(0, 4), T::SIGNAL_VOLUME, float_value(0.0f));
    const float aux = db_factor(4.0f) * db_factor(0.0f) * db_factor(-6.0f);
    EXPECT_EQ(gain_field(signal(0, 4)), static_cast<std::uint16_t>(aux * 8192.0f));
    EXPECT_NEAR(run()[1], ra * static_cast<std::uint16_t>(aux * 8192.0f) / 8192.0, 2e-5);
    // Too much gain is held at the largest the command takes.
    set(channel(0), T::CHANNEL_GAIN, float_value(18.0f));
    set(signal(0, 0), T::SIGNAL_VOLUME, float_value(6.0f));
    set(sum(0), T::SUM_VOLUME, float_value(0.0f));
    set(signal(0, 0), T::SIGNAL_PANNING, int_value(0));
    EXPECT_EQ(gain_field(signal(0, 0)), 0x7FFF);
}

TEST_F(mixer_audio, solo_and_pfl_silence_the_other_signals_and_release_them) {
    set(signal(1, 0), T::SIGNAL_PANNING, int_value(0));  // both channels on Master L
    const double both = run()[0];
    EXPECT_GT(both, ra);
    set(signal(0, 0), T::SIGNAL_SOLO_BUTTON, bool_value(true));
    EXPECT_EQ(sum(0).solo_count, 1u);
    EXPECT_TRUE(is_true(sum(0).find_control(T::SUM_KILL_SOLO_BUTTON)->value()));
    EXPECT_NEAR(run()[0], ra, 1e-6);
    // A repeated true is no second solo.
    TVALUE again = bool_value(true);
    again.Ubool = 0xFF;
    set(signal(0, 0), T::SIGNAL_SOLO_BUTTON, again);
    EXPECT_EQ(sum(0).solo_count, 1u);
    set(signal(0, 0), T::SIGNAL_SOLO_BUTTON, bool_value(false));
    EXPECT_EQ(sum(0).solo_count, 0u);
    EXPECT_NEAR(run()[0], both, 1e-6);

    // PFL on Aux 1: the PFL-ed signal at unity times the sum volume, all others silent.
    for (dsm_channel* c : {&channel(0), &channel(1)})
        ASSERT_NE(signal(c->number(), 4).create_control(T::SIGNAL_PFL_BUTTON, bool_value(false)), nullptr);
    set(signal(0, 4), T::SIGNAL_VOLUME, float_value(-20.0f));
    set(signal(1, 4), T::SIGNAL_VOLUME, float_value(0.0f));
    set(signal(0, 4), T::SIGNAL_PFL_BUTTON, bool_value(true));
    EXPECT_EQ(gain_field(signal(0, 4)), 0x2000);
    EXPECT_EQ(gain_field(signal(1, 4)), 0);
    EXPECT_NEAR(run()[1], ra, 1e-6);
    set(signal(0, 4), T::SIGNAL_PFL_BUTTON, bool_value(false));
    EXPECT_NE(gain_field(signal(1, 4)), 0);
}

TEST_F(mixer_audio, mutes_and_kill_buttons) {
    set(signal(0, 0), T::SIGNAL_MUTE_BUTTON, bool_value(true));
    EXPECT_LT(run()[0], 1e-6);
    set(signal(1, 1), T::SIGNAL_MUTE_BUTTON, bool_value(true));
    EXPECT_TRUE(is_true(sum(0).find_control(T::SUM_KILL_MUTE_BUTTON)->value()));
    // Killing the mutes of Master L unmutes its signals and shows that none is left.
    set(sum(0), T::SUM_KILL_MUTE_BUTTON, bool_value(true));
    EXPECT_FALSE(is_true(signal(0, 0).find_control(T::SIGNAL_MUTE_BUTTON)->value()));
    EXPECT_FALSE(is_true(sum(0).find_control(T::SUM_KILL_MUTE_BUTTON)->value()));
    EXPECT_EQ(sum(0).mute_count, 0u);
    EXPECT_NEAR(run()[0], ra, 1e-6);
    // The link of the pair muted channel 2 on Master L too; the kill cleared it.
    EXPECT_FALSE(is_true(signal(1, 0).find_control(T::SIGNAL_MUTE_BUTTON)->value()));

    // Solo kill: two soloed signals unsoloed.
    set(signal(0, 0), T::SIGNAL_SOLO_BUTTON, bool_value(true));
    set(signal(2, 0), T::SIGNAL_SOLO_BUTTON, bool_value(true));
    EXPECT_EQ(sum(0).solo_count, 2u);
    set(sum(0), T::SUM_KILL_SOLO_BUTTON, bool_value(false));
    EXPECT_EQ(sum(0).solo_count, 0u);
    EXPECT_FALSE(is_true(sum(0).find_control(T::SUM_KILL_SOLO_BUTTON)->value()));

    // A channel mute silences the channel in every sum and on its direct routes.
    dsm_routing& direct = *m.routings()[0];  // "DAW IN 1" records "Analog 1"
    std::vector<std::int32_t> rec(frames);
    set(channel(0), T::CHANNEL_MUTE_BUTTON, bool_value(true));
    EXPECT_EQ(m.mix().command(direct.command_index()).word() & 0xFFFF, 0u);
    std::vector<const std::int32_t*> in(64, nullptr);
    in[0] = a.data();
    std::vector<std::int32_t*> outs(64, nullptr);
    outs[0] = rec.data();
    card.dsp.process(in, outs, frames);
    EXPECT_LT(rms(rec), 1e-6);
    EXPECT_LT(run()[0], 1e-6);
    set(channel(0), T::CHANNEL_MUTE_BUTTON, bool_value(false));
    card.dsp.process(in, outs, frames);
    EXPECT_NEAR(rms(rec), ra, 1e-6);
}

// The meters through the model: a route of a full-scale-relative tone reads
// its peak in dB, scaled by the route's fader unless pre-fader.
TEST_F(mixer_audio, level_readouts_follow_the_meters) {
    dsm_routing& direct = *m.routings()[0];
    run();
    for (int i = 0; i < 3; ++i) m.mix().update_levels();
    const level_retval l = direct.find_control(T::ROUTE_LEVEL)->get_value().Ulevel;
    EXPECT_TRUE(l.audible);
    EXPECT_NEAR(l.level_dB, 20 * std::log10(0.25), 0.1);
    set(direct, T::ROUTE_VOLUME, float_value(-10.0f));
    EXPECT_NEAR(direct.find_control(T::ROUTE_LEVEL)->get_value().Ulevel.level_dB, 20 * std::log10(0.25) - 10, 0.1);
    set(direct, T::ROUTE_LEVEL_PREFADER_BUTTON, bool_value(true));
    EXPECT_NEAR(direct.find_control(T::ROUTE_LEVEL)->get_value().Ulevel.level_dB, 20 * std::log10(0.25), 0.1);
    // The stored master sum, read as its own meter.
    const level_retval s = sum(0).find_control(T::SUM_LEVEL)->get_value().Ulevel;
    EXPECT_NEAR(s.level_dB, 20 * std::log10(0.25), 0.1);
    // A silent input reads the floor.
    const level_retval quiet = m.routings()[5]->find_control(T::ROUTE_LEVEL)->get_value().Ulevel;
    EXPECT_EQ(quiet.level_dB, -144.0f);
}

}  // namespace

namespace {

TEST(gain_products, pan_law_and_quantisation) {
    struct pan_case {
        std::int32_t p;
        TPANNING side;
        double want;
    };
    const pan_case pans[] = {
        {-100, TPANNING::LEFT, std::pow(10.0, 3.0 / 20)},   {-100, TPANNING::RIGHT, std::pow(10.0, -130.0 / 20)},
        {100, TPANNING::RIGHT, std::pow(10.0, 3.0 / 20)},   {100, TPANNING::LEFT, std::pow(10.0, -130.0 / 20)},
        {50, TPANNING::LEFT, std::pow(10.0, -0.8125)},      {-50, TPANNING::LEFT, std::pow(10.0, 1.5 / 20)},
        {0, TPANNING::LEFT, 1.0},                           {-100, TPANNING::MONO, 1.0},
    };
    for (const pan_case& c : pans)
        EXPECT_NEAR(pan_factor(c.p, c.side), c.want, c.want * 1e-6) << c.p << " side " << static_cast<int>(c.side);

    test_card card("4980", 0);
    dsm_mixer& m = *card.mixer;
    dsm2::testing::build_channel(m, *m.inputs()[0]);
    dsm_sum& u = m.add_sum(TSUM_TYPE::MASTER, TPANNING::LEFT);
    const dsm_signal& s = u.add_signal(*m.channels()[0], true);
    auto& code = m.mix().command(s.command_index());
    struct q_case {
        float g;
        std::uint16_t want;
    };
    for (const q_case& c : {q_case{1.0f, 0x2000}, q_case{15.85f, 0x7FFF}, q_case{3.9998779296875f, 0x7FFF},
                            q_case{0.5f, 0x1000}, q_case{1.0f / 8192 * 0.99f, 0}, q_case{0.0f, 0}}) {
        quantise_gain(m.mix(), s.command_index(), c.g);
        EXPECT_EQ(code.gain(), c.want) << c.g;
    }
    quantise_gain(m.mix(), s.command_index(), 0.25f);
    auto code_of = [&](float g, std::uint32_t index) {
        try {
            quantise_gain(m.mix(), index, g);
        } catch (const dsp_error& e) {
            return e.code();
        }
        return TDSP_ERROR::never;
    };
    EXPECT_EQ(code_of(-0.5f, s.command_index()), TDSP_ERROR::invalid_volume);
    EXPECT_EQ(code_of(std::nanf(""), s.command_index()), TDSP_ERROR::invalid_volume);
    EXPECT_EQ(code_of(1.0f, 999), TDSP_ERROR::invalid_signal_id);
    EXPECT_EQ(code.gain(), 0x0800) << "a refused product leaves the previous gain";
}

}  // namespace
