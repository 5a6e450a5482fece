// Control rules on a standard-layout mixer: limits, the equality rule,
// normalised Booleans and texts, read-only controls, filter designs that
// are refused, input and source selection, digital mode.
#include <gtest/gtest.h>

#include <cstring>

#include "model/dsm_gains.h"
#include "support/mixer_fixture.h"

namespace {

using namespace dsm2;
using dsm2::testing::peek;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

// Runs f and gives the code of a dsp_error, or 0 if nothing was thrown. Other exceptions pass
// through, so a missing control reported by ctl() cannot be mistaken for a refusal.
int code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dsp_error& e) {
        return static_cast<int>(e.code());
    }
    return 0;
}

// Model "4720" at 48 kHz: inputs "Analog 1", "Analog 2", "AES L", "AES R", ...
class controls : public ::testing::Test {
protected:
    // The body may use m because both members are initialised before it runs.
    controls() : card("4720", 1) { dsm2::testing::build_standard(m); }
    // Throws when the element has no such control, so a layout that lacks one fails the test at
    // that point instead of dereferencing a null pointer.
    dsm_control& ctl(const dsm_base& e, T type) {
        dsm_control* c = e.find_control(type);
        if (!c) throw std::runtime_error("no control");
        return *c;
    }
    dsm_channel& channel(int k) { return *m.channels()[k]; }
    dsm_sum& sum(int k) { return *m.sums()[k]; }
    dsm_routing& routing(int k) { return *m.routings()[k]; }
    // Counts the writes to the card so far. Tests take the number before and after a step, since
    // equal counts mean that the step sent nothing.
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& c : card.binding.calls) n += c.write;
        return n;
    }

    test_card card;
    // Must stay declared after card: members are initialised in the order of their declaration,
    // and this reference is taken from the card's mixer.
    dsm_mixer& m = *card.mixer;
};

TEST_F(controls, values_are_limited_and_limits_are_stored) {
    // is_float chooses which half of a case is compared; the fields of the other half are just
    // filled with zeros. The maximum stands before the minimum.
    struct limit_case {
        dsm_base* element;
        T type;
        TVALUE in;
        bool is_float;
        float want_f;
        std::int32_t want_i;
        float max_f, min_f;
        std::int32_t max_i, min_i;
    };
    // Each value lies outside its range and must end at the nearer limit: a gain of 24 becomes 18,
    // one of -50 becomes -36. The frequency of -5 must end at 40, which shows that it is limited
    // as a signed number; wrapped to unsigned it would end at 14000.
    const limit_case cases[] = {
        {&channel(0), T::CHANNEL_GAIN, float_value(24), true, 18, 0, 18, -36, 0, 0},
        {&channel(0), T::CHANNEL_GAIN, float_value(-50), true, -36, 0, 18, -36, 0, 0},
        {&sum(0), T::SUM_VOLUME, float_value(2), true, 0, 0, 0, -102, 0, 0},
        {sum(0).signals()[0].get(), T::SIGNAL_VOLUME, float_value(9), true, 6, 0, 6, -102, 0, 0},
        {sum(0).signals()[0].get(), T::SIGNAL_PANNING, int_value(-300), false, 0, -100, 0, 0, 100, -100},
        {&routing(0), T::ROUTE_VOLUME, float_value(-200), true, -102, 0, 0, -102, 0, 0},
        {channel(0).filters()[1].get(), T::FILTER_GAIN, float_value(-19), true, -18, 0, 18, -18, 0, 0},
        {channel(0).filters()[1].get(), T::FILTER_Q, float_value(0.1f), true, 0.2f, 0, 10, 0.2f, 0, 0},
        {channel(0).filters()[1].get(), T::FILTER_FREQ, int_value(15000), false, 0, 14000, 0, 0, 14000, 40},
        {channel(0).filters()[1].get(), T::FILTER_FREQ, int_value(-5), false, 0, 40, 0, 0, 14000, 40},
    };
    for (const limit_case& c : cases) {
        dsm_control& x = ctl(*c.element, c.type);
        SCOPED_TRACE(control_type_name(static_cast<std::uint32_t>(c.type)));
        // The limits are read after the set, so a case checks the stored value and the stored
        // limits together.
        x.full_set(c.in);
        if (c.is_float) {
            EXPECT_EQ(x.value().Ufloat, c.want_f);
            EXPECT_EQ(x.maximum().Ufloat, c.max_f);
            EXPECT_EQ(x.minimum().Ufloat, c.min_f);
        } else {
            EXPECT_EQ(x.value().Uint, c.want_i);
            EXPECT_EQ(x.maximum().Uint, c.max_i);
            EXPECT_EQ(x.minimum().Uint, c.min_i);
        }
    }
    // Types without limits keep zero in both.
    EXPECT_EQ(ctl(channel(0), T::CHANNEL_MUTE_BUTTON).maximum().Uint, 0);
    // A level has a range although it cannot be set; its minimum is the floor of the readout.
    EXPECT_EQ(ctl(sum(0), T::SUM_LEVEL).minimum().Ufloat, -144.0f);
}

TEST_F(controls, equal_values_change_nothing) {
    dsm_control& gain = ctl(channel(0), T::CHANNEL_GAIN);
    // 24 is stored as 18. The later set of 18 is therefore equal to the stored value, though not
    // to the one asked for, and must cause neither a write nor an event.
    gain.full_set(float_value(24));
    card.events.clear();
    const std::size_t before = writes();
    gain.full_set(float_value(18));
    EXPECT_EQ(writes(), before);
    EXPECT_TRUE(card.events.empty());

    // Booleans compare as 0 and 1: 0xFF and 1 are the same true.
    dsm_control& mute = ctl(channel(1), T::CHANNEL_MUTE_BUTTON);
    TVALUE odd = tvalue_zero();
    odd.Ubool = 0xFF;
    mute.full_set(odd);
    // The value is normalised when it is stored, so 0xFF reads back as 1. Without that the
    // following true would count as a change and send another event.
    EXPECT_EQ(mute.value().Ubool, 1);
    const std::size_t events = card.events.size();
    mute.full_set(bool_value(true));
    EXPECT_EQ(card.events.size(), events);

    // Texts compare as their first 29 characters, zeros after.
    dsm_control& name = ctl(channel(0), T::CHANNEL_NAME);
    TVALUE long_text = tvalue_zero();
    // Fills the whole value with characters and leaves no terminating zero, so the control itself
    // has to cut the text and end it.
    std::memset(long_text.Ustring, 'x', sizeof long_text);
    name.full_set(long_text);
    EXPECT_EQ(std::strlen(name.value().Ustring), 29u);
    // A channel's name is kept in the mixer's table as well as in the control, and both must hold
    // the same cut text.
    EXPECT_STREQ(m.channel_name(0), name.value().Ustring);
    name.full_set(text_value("abc"));
    const std::size_t after_text = card.events.size();
    TVALUE same = text_value("abc");
    // "abc" and its zero take bytes 0 to 3, so the junk starts at byte 4. The text reads the same
    // and must compare equal, which a plain comparison of all bytes would miss.
    std::memcpy(same.Ustring + 4, "junk", 4);  // beyond the terminating zero
    name.full_set(same);
    EXPECT_EQ(card.events.size(), after_text);
}

TEST_F(controls, read_only_controls_store_and_send_nothing) {
    card.events.clear();
    const std::size_t before = writes();
    for (auto [e, t] : std::initializer_list<std::pair<dsm_base*, T>>{{&routing(0), T::ROUTE_INPUT_NAME},
                                                                       {&routing(0), T::ROUTE_OUTPUT_NAME},
                                                                       {&routing(0), T::ROUTE_INPUT_DESCRIPTION},
                                                                       {&channel(0), T::CHANNEL_INPUT_NAME},
                                                                       {&routing(0), T::ROUTE_LEVEL},
                                                                       {&sum(0), T::SUM_LEVEL}}) {
        // A copy, not a reference, so that the comparison after the set is against the old bytes.
        const TVALUE was = ctl(*e, t).value();
        // The level controls are given a text as well: the set must be ignored whatever the value
        // holds.
        ctl(*e, t).full_set(text_value("changed"));
        // Compares the whole value byte by byte, which works for texts and levels alike.
        EXPECT_EQ(std::memcmp(&was, &ctl(*e, t).value(), sizeof was), 0);
    }
    EXPECT_TRUE(card.events.empty());
    EXPECT_EQ(writes(), before);
    EXPECT_STREQ(ctl(routing(0), T::ROUTE_OUTPUT_NAME).value().Ustring, "DAW IN 1");
    EXPECT_STREQ(ctl(routing(0), T::ROUTE_INPUT_NAME).value().Ustring, "Analog 1");
    // The description of a routing's input is the name of its source channel, while the input name
    // just above is that of the channel's physical input.
    EXPECT_STREQ(ctl(routing(0), T::ROUTE_INPUT_DESCRIPTION).value().Ustring, "Channel 1");
}

TEST_F(controls, notch_limits_the_design_and_keeps_coefficients_and_controls) {
    dsm_filter& f = *channel(0).filters()[1];
    // Gain 6 and Q 1 are both values that the notch does not keep in its design, so the checks
    // below can tell the design from the controls.
    ctl(f, T::FILTER_GAIN).full_set(float_value(6));
    ctl(f, T::FILTER_Q).full_set(float_value(1));
    const auto& stage = m.iir().filter(f.filter_index());
    // Taken after the gain and Q were set, so it is the first coefficient of the peak design.
    const std::uint32_t b0 = peek(card.dsp, 0x4804 + 8 * stage.slot());
    ctl(f, T::FILTER_TYPE_CHOOSER).full_set(filter_type_value(TBIQUAD_TYPE::IIR_NOTCH));
    EXPECT_EQ(f.design().type(), TBIQUAD_TYPE::IIR_NOTCH);
    // The design now holds gain 0 and Q 5, while the controls still show 6 and 1. Code that needs
    // the values in effect has to read the design, not the controls.
    EXPECT_EQ(f.design().gain(), 0.0f);
    EXPECT_EQ(f.design().q(), 5.0f);
    // The change of type alone leaves the coefficient in the card as the peak left it.
    EXPECT_EQ(peek(card.dsp, 0x4804 + 8 * stage.slot()), b0);
    EXPECT_EQ(ctl(f, T::FILTER_GAIN).value().Ufloat, 6.0f);
    EXPECT_EQ(ctl(f, T::FILTER_Q).value().Ufloat, 1.0f);
}

// At 24 kHz a band at 12 kHz cannot be designed: the set is refused and the
// band, its stage and its control stay as they were.
TEST_F(controls, a_refused_design_leaves_band_and_control) {
    dsm_filter& f = *channel(0).filters()[2];
    dsm_control& freq = ctl(f, T::FILTER_FREQ);
    // A band with gain 0 has a b0 of 1 at whatever frequency, so an unchanged coefficient would
    // prove nothing. With 6 dB a redesign would show.
    ctl(f, T::FILTER_GAIN).full_set(float_value(6));
    ASSERT_TRUE(m.set_sample_rate(24000).accepted);
    const auto& stage = m.iir().filter(f.filter_index());
    // Read after the change of rate, because the coefficients depend on the rate.
    const std::uint32_t b0 = peek(card.dsp, 0x4804 + 8 * stage.slot());
    card.events.clear();
    // 12000 lies within the control's range of 40 to 14000, so limiting lets it through. It is
    // half of 24000, and the design refuses it with code 6.
    EXPECT_EQ(code_of([&] { freq.full_set(int_value(12000)); }), 6);
    // The control must not store the value before the design accepts it; otherwise it would show
    // 12000 while the band still runs at 2500.
    EXPECT_EQ(freq.value().Uint, 2500);
    EXPECT_EQ(f.design().frequency(), 2500u);
    EXPECT_EQ(peek(card.dsp, 0x4804 + 8 * stage.slot()), b0);
    EXPECT_TRUE(card.events.empty());
    // A type change that the design refuses keeps the band's type: 11 kHz
    // designs at 24 kHz, but at 22 kHz it is half the rate.
    freq.full_set(int_value(11000));
    // The new rate itself is taken. The band at 11000 now sits at exactly half of 22000, so any
    // new design of it fails.
    EXPECT_EQ(m.set_sample_rate(22000).kept_bands, 1u);
    dsm_control& type = ctl(f, T::FILTER_TYPE_CHOOSER);
    // The low shelf would be designed at the band's present 11000 and is refused with code 6. Both
    // the design and the control must go on naming the peak.
    EXPECT_EQ(code_of([&] { type.full_set(filter_type_value(TBIQUAD_TYPE::IIR_LOWSHELVE)); }), 6);
    EXPECT_EQ(f.design().type(), TBIQUAD_TYPE::IIR_PEAK);
    EXPECT_EQ(type.value().Ufilter_type, TBIQUAD_TYPE::IIR_PEAK);
}

TEST_F(controls, channel_input_selection) {
    dsm_channel& c = channel(0);
    // The head is the first filter's stage. Choosing another input changes the input in its word,
    // not the stage, so the reference and its slot stay usable.
    const auto& head = m.iir().filter(c.filters().front()->filter_index());
    card.events.clear();
    ctl(c, T::CHANNEL_INPUT_SELECTOR).full_set(id_value(m.inputs()[2]->handle));  // "AES L", DSP input 0
    EXPECT_EQ(peek(card.dsp, 0x4800 + 8 * head.slot()) & 0xFF, 0u);
    EXPECT_STREQ(ctl(c, T::CHANNEL_INPUT_NAME).value().Ustring, "AES L");
    // The texts that follow from the new input are sent before the selector itself, so a client
    // that acts on the selector event already has them.
    ASSERT_EQ(card.events.size(), 3u);
    EXPECT_EQ(card.events[0].type, T::CHANNEL_INPUT_DESCRIPTION);
    EXPECT_EQ(card.events[1].type, T::CHANNEL_INPUT_NAME);
    EXPECT_EQ(card.events[2].type, T::CHANNEL_INPUT_SELECTOR);
    // A description set on one channel shows on every channel of that input.
    ctl(channel(2), T::CHANNEL_INPUT_DESCRIPTION).full_set(text_value("Left of the desk"));
    // The description belongs to the input, not to the channel. Channel 2 and this one now share
    // "AES L", so the text set there shows here.
    EXPECT_STREQ(ctl(c, T::CHANNEL_INPUT_DESCRIPTION).value().Ustring, "Left of the desk");
    // Not an input of this mixer.
    EXPECT_EQ(code_of([&] { ctl(c, T::CHANNEL_INPUT_SELECTOR).full_set(id_value(c.handle())); }), 1);
    EXPECT_EQ(ctl(c, T::CHANNEL_INPUT_SELECTOR).value().Uid, m.inputs()[2]->handle);
}

TEST_F(controls, routing_source_selection_and_texts) {
    dsm_routing& r = routing(12);  // "DAW IN 13"
    // Switched on first, so that the switch to a sum has something to reset.
    ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).full_set(bool_value(true));
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(sum(0).handle()));
    const auto& code = m.mix().command(r.command_index());
    const std::uint32_t stored = m.mix().command(sum(0).store_command()).stored_sum();
    // The top seven bits name the source. For a stored sum that is the number its storing command
    // was given.
    EXPECT_EQ(code.word() >> 25, stored);
    EXPECT_EQ(code.word() >> 16 & 3, 2u) << "route of a stored sum";
    // The output field, six bits from bit 18, must survive a change of source.
    EXPECT_EQ(code.word() >> 18 & 0x3F, r.output().channel);
    EXPECT_FALSE(is_true(ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).value())) << "a sum has no EQ";
    // While the source is a sum, switching the EQ on is ignored without an error, and the button
    // stays false.
    ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).full_set(bool_value(true));
    EXPECT_FALSE(is_true(ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).value()));
    EXPECT_STREQ(ctl(r, T::ROUTE_INPUT_NAME).value().Ustring, "Master L");
    card.events.clear();
    ctl(sum(0), T::SUM_NAME).full_set(text_value("Mains L"));
    // Renaming the sum reaches the routing that plays it first and reports the sum's own name
    // last. Exactly two events also show that no other routing was told.
    ASSERT_EQ(card.events.size(), 2u);
    EXPECT_EQ(card.events[0].type, T::ROUTE_INPUT_NAME);
    EXPECT_STREQ(card.events[0].value.Ustring, "Mains L");
    EXPECT_EQ(card.events[1].type, T::SUM_NAME);
    // Back to a channel: its output stage, its name as the description.
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(channel(3).handle()));
    EXPECT_EQ(code.word() >> 16 & 3, 1u);
    // For a channel the same seven bits hold the mixer output of its output stage, not a stored
    // sum, so they mean nothing without the operation bits.
    EXPECT_EQ(code.word() >> 25, m.iir().filter(channel(3).output_stage()).mixer_output());
    ctl(channel(3), T::CHANNEL_NAME).full_set(text_value("Bass"));
    EXPECT_STREQ(ctl(r, T::ROUTE_INPUT_DESCRIPTION).value().Ustring, "Bass");
    EXPECT_EQ(code_of([&] { ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(0xFFFFFFF0u)); }), 1);
    EXPECT_EQ(ctl(r, T::ROUTE_INPUT_SELECTOR).value().Uid, channel(3).handle());
}

// A sum without its storing signal cannot feed a routing.
TEST_F(controls, a_sum_without_a_store_is_no_routing_source) {
    dsm_sum& open = m.add_sum(TSUM_TYPE::AUX, TPANNING::MONO);
    // Added with false, so this signal does not store the sum and there is nothing a routing could
    // read.
    open.add_signal(channel(0), false);
    dsm_routing& r = routing(3);
    const std::uint32_t word = m.mix().command(r.command_index()).word();
    // The handle is known here, so the refusal is code 9 and not the 1 of an unknown handle.
    EXPECT_EQ(code_of([&] { ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(open.handle())); }), 9);
    EXPECT_EQ(ctl(r, T::ROUTE_INPUT_SELECTOR).value().Uid, channel(3).handle()) << "nothing changed";
    EXPECT_EQ(r.source_channel(), &channel(3));
    // Control, source and command word must all be as before, so the sum has to be checked before
    // any of them is changed.
    EXPECT_EQ(m.mix().command(r.command_index()).word(), word);
}

TEST_F(controls, a_level_read_without_a_source_is_refused) {
    dsm_routing& r = m.add_routing(m.outputs()[5]->handle);
    // The new routing was never given a source. Creating the level control is allowed all the
    // same; the refusal comes with the read.
    dsm_control* level = r.create_control(T::ROUTE_LEVEL, tvalue_zero());
    EXPECT_EQ(code_of([&] { level->get_value(); }), 1);
}

TEST_F(controls, digital_mode_follows_the_input) {
    dsm_channel& c = channel(2);  // "AES L"
    dsm_routing& r = routing(32);  // output "Analog 1", switched to the channel
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(c.handle()));
    // Volume, EQ and phase are all moved away from the values that digital mode forces, so that
    // each reset below is visible.
    ctl(r, T::ROUTE_VOLUME).full_set(float_value(-12));
    ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).full_set(bool_value(true));
    ctl(c, T::CHANNEL_PHASE_BUTTON).full_set(bool_value(true));
    // A second channel on the same input.
    ctl(channel(5), T::CHANNEL_INPUT_SELECTOR).full_set(id_value(c.input()->handle));

    ctl(c, T::CHANNEL_DIGITAL_BUTTON).full_set(bool_value(true));
    EXPECT_FALSE(is_true(ctl(c, T::CHANNEL_PHASE_BUTTON).value()));
    EXPECT_EQ(ctl(r, T::ROUTE_VOLUME).value().Ufloat, 0.0f);
    EXPECT_FALSE(is_true(ctl(r, T::ROUTE_EQ_ENABLE_BUTTON).value()));
    // A digital channel is taken out of the sums: its signals become inactive and their gains
    // zero. The routing keeps playing it.
    for (const dsm_signal* s : c.signals()) {
        EXPECT_FALSE(is_true(ctl(*s, T::SIGNAL_ACTIVE_BUTTON).value()));
        EXPECT_EQ(m.mix().command(s->command_index()).word() & 0xFFFF, 0u);
    }
    // The mode belongs to the input, so the other channel on it changes too, while channel 3 with
    // its own input does not.
    EXPECT_TRUE(is_true(ctl(channel(5), T::CHANNEL_DIGITAL_BUTTON).value())) << "same input";
    EXPECT_FALSE(is_true(ctl(channel(3), T::CHANNEL_DIGITAL_BUTTON).value()));
    EXPECT_EQ(m.mix().command(r.command_index()).word() & 0xFFFF, 0x2000u) << "0 dB, no phase";
    // While the mode is on, the volume and the phase are held: both sets are accepted without an
    // error and change nothing.
    ctl(r, T::ROUTE_VOLUME).full_set(float_value(-10));
    EXPECT_EQ(ctl(r, T::ROUTE_VOLUME).value().Ufloat, 0.0f);
    ctl(c, T::CHANNEL_PHASE_BUTTON).full_set(bool_value(true));
    EXPECT_FALSE(is_true(ctl(c, T::CHANNEL_PHASE_BUTTON).value()));

    // Switched off from the other channel of the input. The first channel must follow, and its
    // signals become active again.
    ctl(channel(5), T::CHANNEL_DIGITAL_BUTTON).full_set(bool_value(false));
    EXPECT_FALSE(is_true(ctl(c, T::CHANNEL_DIGITAL_BUTTON).value()));
    for (const dsm_signal* s : c.signals()) EXPECT_TRUE(is_true(ctl(*s, T::SIGNAL_ACTIVE_BUTTON).value()));
}

TEST_F(controls, phase_inverts_sum_inputs_and_routes) {
    dsm_channel& c = channel(0);
    ctl(c, T::CHANNEL_PHASE_BUTTON).full_set(bool_value(true));
    for (const dsm_signal* s : c.signals()) {
        const std::uint32_t w = m.mix().command(s->command_index()).word();
        // gain() gives the magnitude even when the word carries the inverted value.
        const std::uint16_t g = m.mix().command(s->command_index()).gain();
        // Inversion is the two's complement in 16 bits: 0x2000 becomes 0x10000 - 0x2000 = 0xE000.
        // A gain of zero stays zero.
        EXPECT_EQ(w & 0xFFFF, g ? (0x10000u - g) & 0xFFFF : 0u);
    }
    EXPECT_EQ(m.mix().command(routing(0).command_index()).word() & 0xFFFF, 0xE000u);
    // The flag is the channel's: a sum the routing switches to goes out as
    // its signals sum it, a channel without a phase button uninverted.
    dsm_routing& r = routing(0);
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(sum(0).handle()));
    EXPECT_EQ(m.mix().command(r.command_index()).word() & 0xFFFF, 0x2000u) << "the sum, not inverted";
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(c.handle()));
    EXPECT_EQ(m.mix().command(r.command_index()).word() & 0xFFFF, 0xE000u) << "the channel's flag again";
    dsm_channel& plain = m.add_channel();
    // The channel gets one stage, so that it can feed a routing, but no controls at all. The
    // routing must then take the phase as not inverted.
    plain.add_filter(true);
    ctl(r, T::ROUTE_INPUT_SELECTOR).full_set(id_value(plain.handle()));
    EXPECT_EQ(m.mix().command(r.command_index()).word() & 0xFFFF, 0x2000u) << "no phase button, no inversion";
}

}  // namespace
