// The default set-up of every card model and clock mode, compared with the
// descriptions worked out from the set-up's rules alone
// (tests/data/make_default_mixers.py); the command budget; the audio that
// the default routing carries through the card's DSP model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/dsm2_errors.h"
#include "instance/dsm_default_mixer.h"
#include "support/mixer_fixture.h"
#include "support/text_file.h"
#include "base/build_paths.h"

namespace {

using namespace dsm2;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

// The name table follows the numeric order of the type. The unsigned conversion turns a negative
// value into a large one, so the single upper bound check covers both ends and gives a question
// mark.
const char* biquad_name(TBIQUAD_TYPE t) {
    static const char* const names[] = {"IIR_LOWSHELVE", "IIR_HIGHSHELVE", "IIR_PEAK",
                                        "IIR_NOTCH",     "IIR_LOWPASS",    "IIR_HIGHPASS"};
    const auto i = static_cast<std::uint32_t>(t);
    return i < 6 ? names[i] : "?";
}

// Writes one control as its type name and value, in the form the description files use. A level is
// written by name alone, because it is a measurement and not a setting.
std::string render(const dsm_mixer& m, const dsm_control& c) {
    std::string s = control_type_name(static_cast<std::uint32_t>(c.type()));
    if (c.kind() == value_kind::level) return s;
    const TVALUE v = c.get_value();
    char b[64];
    switch (c.kind()) {
    case value_kind::boolean:
        return s + (v.Ubool ? "=true" : "=false");
    case value_kind::real:
        // Nine significant digits are enough to tell any two floats apart, while simple values
        // stay short: -12 is written as "=-12".
        std::snprintf(b, sizeof b, "=%.9g", v.Ufloat);
        return s + b;
    case value_kind::integer:
        return s + "=" + std::to_string(v.Uint);
    case value_kind::filter_type:
        return s + "=" + biquad_name(v.Ufilter_type);
    case value_kind::text:
        // The length is limited to the size of the field, so a text that fills it without a
        // terminator is still read correctly.
        return s + "=\"" + std::string(v.Ustring, strnlen(v.Ustring, sizeof v.Ustring)) + "\"";
    case value_kind::id:
        // Handles are translated into input ids or element numbers, so the text does not depend on
        // the handle values of a particular build. The lookup tries inputs, channels and sums in
        // that order.
        if (const dsm_input* in = m.find_input(v.Uid)) return s + "=input:" + std::to_string(in->id);
        if (const dsm_channel* ch = m.find_channel(v.Uid)) return s + "=channel:" + std::to_string(ch->number());
        if (const dsm_sum* u = m.find_sum(v.Uid)) return s + "=sum:" + std::to_string(u->number());
        return s + "=unknown";
    default:
        return s;
    }
}

std::string render_all(const dsm_mixer& m, const dsm_base& e) {
    std::string s;
    for (const auto& c : e.controls()) s += (s.empty() ? "" : " ") + render(m, *c);
    return s;
}

// One pair's links as the description states them; anything else linked in
// the pair, or any link outside the pairs, shows as an extra line.
void describe_links(const dsm_mixer& m, std::ostringstream& o) {
    // Collects the controls whose links the pair lines already account for. The check at the end
    // reports only linked controls that are not in this set.
    std::set<const dsm_control*> expected;
    const auto& sums = m.sums();
    // Adding to k and not subtracting from the size keeps the loop correct for a mixer without
    // sums, where size() - 1 would wrap to a huge number.
    for (std::size_t k = 0; k + 1 < sums.size(); ++k) {
        const dsm_sum& l = *sums[k];
        const dsm_sum& r = *sums[k + 1];
        // A pair is a left sum followed directly by a right one. With L, R, L, R the steps 0 and 2
        // are pairs, while step 1 compares R with L and is skipped, as are mono sums.
        if (l.side() != TPANNING::LEFT || r.side() != TPANNING::RIGHT) continue;
        std::size_t pairs = 0;
        for (std::size_t i = 0; i < l.signals().size() && i < r.signals().size(); ++i) {
            const auto& a = l.signals()[i]->controls();
            const auto& b = r.signals()[i]->controls();
            for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) {
                // Counts a pair only when each side is linked to exactly the other. A third
                // partner or a one-way link lowers the number in the description.
                const bool one = a[j]->linked() == control_set{b[j].get()} && b[j]->linked() == control_set{a[j].get()};
                pairs += one;
                // Marked even if the two are not properly linked. A fault between signal controls
                // therefore shows up in the count and not as an extra line.
                expected.insert(a[j].get());
                expected.insert(b[j].get());
            }
        }
        o << "link sum " << k << " sum " << k + 1 << " signal controls " << pairs << " sum controls";
        for (std::size_t j = 0; j < l.controls().size() && j < r.controls().size(); ++j) {
            const dsm_control& a = *l.controls()[j];
            const dsm_control& b = *r.controls()[j];
            // Leaves both controls unmarked. If only the right one is linked, it is reported as
            // unexpected further down.
            if (!a.is_linked()) continue;
            // The sets hold pointers to non-const controls, so the casts serve only to build a
            // value to compare with. Nothing is changed through them.
            if (a.linked() == control_set{const_cast<dsm_control*>(&b)} &&
                b.linked() == control_set{const_cast<dsm_control*>(&a)})
                o << " " << control_type_name(static_cast<std::uint32_t>(a.type()));
            expected.insert(&a);
            expected.insert(&b);
        }
        o << "\n";
    }
    auto check = [&](const dsm_base& e) {
        for (const auto& c : e.controls())
            if (c->is_linked() && !expected.count(c.get())) o << "unexpected link " << render(m, *c) << "\n";
    };
    for (const auto& c : m.channels()) {
        check(*c);
        for (const auto& f : c->filters()) check(*f);
    }
    for (const auto& r : m.routings()) check(*r);
    for (const auto& u : m.sums()) {
        check(*u);
        for (const auto& s : u->signals()) check(*s);
    }
}

// The order of the lines is part of the format, because the test compares them one by one with the
// file. Size and mode are passed in since the mixer is not asked for them.
std::string describe(const char* code, std::uint32_t hw, std::uint32_t mode, const mixer_size& size, const dsm_mixer& m) {
    std::ostringstream o;
    o << "model " << code << " hwflags 0x" << std::hex << hw << std::dec << " clock_mode " << mode << " dsp_type "
      << size.dsp_type << " budget " << size.budget << "\n";
    o << "channels " << m.channels().size() << " routings " << m.routings().size() << " sums " << m.sums().size()
      << " commands " << m.mix().command_count() << "\n";
    // The bands are alike on every channel: channel 0 states them, any
    // other channel only where it differs.
    std::vector<std::string> bands;
    for (const auto& c : m.channels())
        for (std::size_t b = 0; b < c->filters().size(); ++b) {
            const std::string line = "filter " + std::to_string(b + 1) + " " + render_all(m, *c->filters()[b]);
            // Relies on channel 0 coming first, as its lines fill the list the others are compared
            // with. A band that channel 0 does not have is written out too.
            if (c->number() == 0) {
                o << line << "\n";
                bands.push_back(line);
            } else if (b >= bands.size() || bands[b] != line) {
                o << "channel " << c->number() << " " << line << "\n";
            }
        }
    for (const auto& c : m.channels()) o << "channel " << c->number() << " " << render_all(m, *c) << "\n";
    for (const auto& r : m.routings())
        o << "routing " << r->number() << " output " << r->output().id << " " << render_all(m, *r) << "\n";
    for (const auto& u : m.sums()) {
        o << "sum " << u->number() << " type " << static_cast<std::uint32_t>(u->type()) << " side "
          << static_cast<std::uint32_t>(u->side()) << " signals " << u->signals().size() << " " << render_all(m, *u)
          << "\n";
        // The first signal of each parity is written in full, and later ones only where they
        // differ. With 48 channels set up alike this gives two lines per sum and not 48, while
        // left and right pans can still differ.
        std::string parity[2];
        for (const auto& s : u->signals()) {
            const std::uint32_t odd = s->channel().number() % 2;
            const std::string line = render_all(m, *s);
            if (parity[odd].empty()) {
                parity[odd] = line;
                o << "sum " << u->number() << (odd ? " odd" : " even") << " signals " << line << "\n";
            } else if (parity[odd] != line) {
                o << "sum " << u->number() << " channel " << s->channel().number() << " signals " << line << "\n";
            }
        }
    }
    describe_links(m, o);
    return o.str();
}

using dsm_test::lines;
using dsm_test::read_file;

// Every accepted model in every clock mode with a mixer. Codes that share a
// map share a description; the 'max' modes build as their plain ones.
TEST(default_mixer, every_model_and_clock_mode_matches_its_description) {
    // code is what the card reports, and file names the description it shares with others. hw also
    // enters the file name, so the two variants of one code are compared with different files.
    struct model {
        char code[5];
        std::uint32_t hw;
        const char* file;
    };
    const model models[] = {{"4980", 0, "4980"},      {"4981", 0, "4980"},      {"4982", 0, "4980"},
                            {"4780", 0, "4780"},      {"4782", 0, "4780"},      {"4720", 0, "4720"},
                            {"4721", 0, "4720"},      {"8320", 0, "4720"},      {"8110", 0x9816, "8110"},
                            {"8110", 0x9016, "8110"}, {"4630", 0, "4630"},      {"4820", 0, "4820"},
                            {"8120", 0, "4820"},      {"4840", 0, "4840"},      {"8140", 0, "4840"},
                            {"4880", 0, "4880"},      {"8180", 0, "4880"},      {"8001", 0, "8001"}};
    for (const model& md : models)
        for (std::uint32_t mode = 1; mode <= 5; ++mode) {
            SCOPED_TRACE(std::string(md.code) + " clock mode " + std::to_string(mode));
            const auto size = mixer_size_for_clock_mode(mode);
            ASSERT_TRUE(size);
            test_card card(md.code, size->dsp_type, 48000, md.hw);
            build_default_mixer(*card.mixer, size->budget);
            // Clients learn about the mixer as a whole, so the many values set during the build
            // must not be announced one by one.
            EXPECT_TRUE(card.events.empty()) << "the build sends no value-changed event";
            const dsm_mixer& m = *card.mixer;
            EXPECT_LE(m.mix().command_count(), size->budget);
            // One command per routing and one per channel in each sum. With 48 channels, 48
            // routings and 8 sums that makes 48 + 48 * 8 = 432.
            EXPECT_EQ(m.mix().command_count(), m.routings().size() + m.channels().size() * m.sums().size());

            // Mode 4 uses the file of mode 1 and mode 5 that of mode 2. Modes 1 to 3 have files of
            // their own.
            const std::uint32_t file_mode = mode > 3 ? mode - 3 : mode;
            char name[64];
            std::snprintf(name, sizeof name, "/default_%s_%x_mode%u.txt", md.file, md.hw, file_mode);
            std::string want = read_file(std::string(base::build_path("DSM2_TEST_DATA")) + name);
            ASSERT_FALSE(want.empty()) << name;
            // The four characters after "model " are the code. They are replaced so that a model
            // sharing a file, such as 4981 with that of 4980, is compared with its own code in the
            // heading.
            want.replace(6, 4, md.code);
            const std::string mode_text = "clock_mode " + std::to_string(file_mode);
            // The heading of a shared file names the plain mode, so the mode under test is put in
            // its place.
            want.replace(want.find(mode_text), mode_text.size(), "clock_mode " + std::to_string(mode));
            const auto got = lines(describe(md.code, md.hw, mode, *size, m));
            const auto expected = lines(want);
            // Stops at the first differing line, since one missing line would make the following
            // ones differ as well. The lengths are compared afterwards, which catches lines
            // missing or added at the end.
            for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i)
                ASSERT_EQ(got[i], expected[i]) << name << " line " << i + 1;
            ASSERT_EQ(got.size(), expected.size()) << name;
        }
}

TEST(default_mixer, clock_modes_without_a_mixer) {
    for (std::uint32_t mode : {0u, 6u, 7u, 8u, 0xFFFFFFFFu}) EXPECT_FALSE(mixer_size_for_clock_mode(mode)) << mode;
}

// Budgets the models never have: the sums that still fit, and none at all
// on a mixer without channels.
TEST(default_mixer, sums_follow_the_budget) {
    // The routings take 48 commands first and each sum another 48. A remainder of 47 is not enough
    // for one more sum, so 48 + 48 + 47 gives the same result as 48 + 48. With room for one sum
    // the result is an aux, with two it is the master pair, and even a budget for 40 ends at
    // eight.
    struct row {
        std::uint32_t budget;
        std::vector<std::string> sums;
    };
    // Model "4980": 48 channels, 48 routings.
    const row rows[] = {
        {48 + 48 * 1, {"Aux 1"}},
        {48 + 48 * 1 + 47, {"Aux 1"}},
        {48 + 48 * 2, {"Master L", "Master R"}},
        {48 + 48 * 4, {"Master L", "Master R", "Aux 1", "Aux 2"}},
        {48 + 48 * 5, {"Master L", "Master R", "HP L", "HP R", "Aux 1"}},
        {48 + 48 * 40, {"Master L", "Master R", "HP L", "HP R", "Aux 1", "Aux 2", "Aux 3", "Aux 4"}},
        {48 + 47, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.budget);
        test_card card("4980", 0);
        build_default_mixer(*card.mixer, r.budget);
        std::vector<std::string> got;
        for (const auto& u : card.mixer->sums()) got.push_back(card.mixer->sum_name(u->number()));
        EXPECT_EQ(got, r.sums);
        // The routings are complete in all rows, even in the one whose budget leaves no room for a
        // sum.
        EXPECT_EQ(card.mixer->routings().size(), 48u);
    }
    test_card none("1234", 0);
    build_default_mixer(*none.mixer, 1024);
    EXPECT_TRUE(none.mixer->channels().empty());
    EXPECT_TRUE(none.mixer->routings().empty());
    EXPECT_TRUE(none.mixer->sums().empty());
}

// The pair's links work: a signal volume moved on "Master L" moves the one
// on "Master R", and both are announced; the pans stay apart.
TEST(default_mixer, stereo_pair_moves_together) {
    test_card card("4720", 0);
    build_default_mixer(*card.mixer, 1024);
    const dsm_mixer& m = *card.mixer;
    // Entry 1 of both sums is the signal of the same channel, which makes the two volumes
    // partners.
    dsm_signal& left = *m.sums()[0]->signals()[1];
    dsm_signal& right = *m.sums()[1]->signals()[1];
    left.find_control(T::SIGNAL_VOLUME)->full_set(float_value(-12.0f));
    EXPECT_EQ(right.find_control(T::SIGNAL_VOLUME)->value().Ufloat, -12.0f);
    // Exactly two events, the control that was set first and its partner second. A partner that
    // passed the change back would add a third.
    ASSERT_EQ(card.events.size(), 2u);
    EXPECT_EQ(card.events[0].control, left.find_control(T::SIGNAL_VOLUME));
    EXPECT_EQ(card.events[1].control, right.find_control(T::SIGNAL_VOLUME));
    // Set on the right side this time, to show that a link works in both directions.
    m.sums()[1]->find_control(T::SUM_LEVEL_PREFADER_BUTTON)->full_set(bool_value(true));
    EXPECT_TRUE(is_true(m.sums()[0]->find_control(T::SUM_LEVEL_PREFADER_BUTTON)->value()));
    // The two master volumes are left independent on purpose, unlike the prefader buttons of the
    // same sums.
    EXPECT_EQ(m.sums()[0]->find_control(T::SUM_VOLUME)->is_linked(), false);
    EXPECT_EQ(m.sums()[0]->signals()[0]->find_control(T::SIGNAL_PANNING)->value().Uint, -100);
    EXPECT_EQ(m.sums()[1]->signals()[1]->find_control(T::SIGNAL_PANNING)->value().Uint, 100);
}

// Every output of the card plays its default source: each input carries a
// tone of its own level, and each output's level is that of the input its
// map row names (or of the first input when the row names a channel that
// does not exist).
TEST(default_mixer, default_routing_through_the_card) {
    struct model {
        char code[5];
        std::uint32_t hw;
        std::uint32_t mode;
    };
    for (const model md : {model{"4980", 0, 3}, model{"4720", 0, 1}, model{"8110", 0x9016, 2}, model{"4630", 0, 1}}) {
        SCOPED_TRACE(md.code);
        const auto size = mixer_size_for_clock_mode(md.mode);
        test_card card(md.code, size->dsp_type, 48000, md.hw);
        build_default_mixer(*card.mixer, size->budget);
        const dsm_mixer& m = *card.mixer;
        // 2400 frames at 48000 Hz last 50 ms, which is 50 full periods of the 1000 Hz tone.
        constexpr std::size_t frames = 2400;
        std::vector<std::vector<std::int32_t>> tones(m.inputs().size(), std::vector<std::int32_t>(frames));
        // Indexed by the card's channel number and not by the position in the list. Channels
        // without an input keep a null pointer.
        std::vector<const std::int32_t*> in(64, nullptr);
        std::vector<double> level(m.inputs().size());
        for (std::size_t i = 0; i < m.inputs().size(); ++i) {
            // The levels rise in steps of 0.01, so the third input has an amplitude of 0.03. Their
            // RMS values lie about 0.007 apart, far more than the tolerance below, so a wrong
            // source cannot pass as the right one.
            level[i] = 0.01 * double(i + 1);
            for (std::size_t n = 0; n < frames; ++n)
                tones[i][n] = static_cast<std::int32_t>(
                    std::lround(level[i] * (1 << 23) * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / 48000)));
            in[m.inputs()[i]->channel] = tones[i].data();
        }
        std::vector<std::vector<std::int32_t>> out(64, std::vector<std::int32_t>(frames));
        std::vector<std::int32_t*> outs(64);
        for (std::size_t k = 0; k < 64; ++k) outs[k] = out[k].data();
        card.dsp.process(in, outs, frames);
        ASSERT_EQ(m.routings().size(), m.outputs().size());
        for (const auto& o : m.outputs()) {
            // The source index is a channel number but is used to look up an input's level. This
            // holds as long as the default set-up gives channel n the input n.
            const std::size_t source = o->default_source < m.channels().size() ? o->default_source : 0;
            double acc = 0;
            // Measures only the second half, so a level still settling at the start has no
            // influence. The 1200 frames cover 25 whole periods, which keeps the RMS of the sine
            // exact.
            for (std::size_t n = frames / 2; n < frames; ++n) acc += double(out[o->channel][n]) * out[o->channel][n];
            // Dividing by 2 to the power of 23 brings the samples back to the scale of the levels.
            // An amplitude of 0.01 gives an RMS of about 0.00707, the value expected below.
            const double rms = std::sqrt(acc / double(frames - frames / 2)) / (1 << 23);
            EXPECT_NEAR(rms, level[source] / std::numbers::sqrt2, 2e-4) << o->name;
        }
    }
}

}  // namespace
