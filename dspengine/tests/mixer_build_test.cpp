// Mixers built for every card model and DSP type in the standard layout,
// compared with descriptions worked out independently from the map tables
// and the allocation rules (tests/data/make_descriptions.py); and the
// element and container rules the build relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/dsm2_errors.h"
#include "support/mixer_fixture.h"
#include "support/text_file.h"
#include "base/build_paths.h"

namespace {

using namespace dsm2;
using dsm2::testing::test_card;
using T = TCONTROL_TYPE;

// Renders the mixer as text in a fixed order: head line, inputs, outputs, channels, routings,
// sums, totals. The test compares it line by line with the description files, so a changed word,
// space or order here means changing those files too. The model code, hardware flags and DSP type
// are just echoed from the arguments; the rest is read from the built model.
std::string describe(const char* code, std::uint32_t hw, std::uint32_t dsp_type, const dsm_mixer& m) {
    std::ostringstream o;
    char head[128];
    // The code must stay directly behind the six characters of "model ", because the test below
    // swaps it by position. A mixer without a map prints '-' and 0 rows.
    std::snprintf(head, sizeof head, "model %s hwflags 0x%x dsp_type %u map %c rows %u budget %u\n", code, hw,
                  dsp_type, m.map() ? m.map()->letter : '-', m.map() ? m.map()->rows() : 0, m.mix().budget());
    o << head;
    for (const auto& in : m.inputs())
        o << "input " << in->id << " \"" << in->name << "\" kind " << static_cast<std::uint32_t>(in->kind)
          << " channel " << in->channel << "\n";
    for (const auto& out : m.outputs())
        o << "output " << out->id << " \"" << out->name << "\" kind " << static_cast<std::uint32_t>(out->kind)
          << " channel " << out->channel << " default " << out->default_source << "\n";
    for (const auto& c : m.channels()) {
        o << "channel " << c->number() << " input " << c->input()->id << " slots";
        // Filters are printed by the slot their stage took in the card, looked up through the
        // filter index, so the allocation itself is compared.
        for (const auto& f : c->filters()) o << " " << m.iir().filter(f->filter_index()).slot();
        o << " mixer_output " << m.iir().filter(c->output_stage()).mixer_output() << "\n";
    }
    for (const auto& r : m.routings()) {
        const dsm_channel* src = r->source_channel();
        // A routing whose source is not a channel prints -1 here.
        o << "routing " << r->number() << " output " << r->output().id << " source channel "
          << (src ? static_cast<int>(src->number()) : -1) << " command " << r->command_index() << " position "
          << m.mix().command(r->command_index()).position() << "\n";
    }
    for (const auto& u : m.sums()) {
        const auto& sig = u->signals();
        // The first and last signal give the range of command positions. front() and back() need
        // at least one signal, so a sum without signals must not reach this function.
        o << "sum " << u->number() << " \"" << m.sum_name(u->number()) << "\" type "
          << static_cast<std::uint32_t>(u->type()) << " side " << static_cast<std::uint32_t>(u->side()) << " signals "
          << sig.size() << " positions " << m.mix().command(sig.front()->command_index()).position() << "-"
          << m.mix().command(sig.back()->command_index()).position() << " store_command " << u->store_command()
          << " stored_sum " << m.mix().command(u->store_command()).stored_sum() << "\n";
    }
    // The totals catch a command, stage or mixer output that was taken but belongs to no element
    // listed above.
    o << "used commands " << m.mix().command_count() << " iir_stages " << m.iir().stage_count() << " mixer_outputs "
      << m.iir().mixer_outputs() << "\n";
    return o.str();
}

using dsm_test::lines;
using dsm_test::read_file;

TEST(mixer_build, every_model_and_dsp_type_matches_its_description) {
    struct model {
        char code[5];
        std::uint32_t hw;
        std::uint32_t dsp_types;  // bit per DSP type
    };
    // Model 8110 is listed twice because its layout is checked for two sets of hardware flags. The
    // flags go into the file name, so each set has its own description.
    const model models[] = {{"4980", 0, 7}, {"4981", 0, 7}, {"4982", 0, 7}, {"4780", 0, 7}, {"4782", 0, 7},
                            {"4720", 0, 7}, {"4721", 0, 7}, {"8320", 0, 7}, {"8110", 0x9816, 7}, {"8110", 0x9016, 7},
                            {"4630", 0, 7}, {"4820", 0, 7}, {"8120", 0, 7}, {"4840", 0, 7}, {"8140", 0, 7},
                            {"4880", 0, 7}, {"8180", 0, 7}, {"8001", 0, 7}};
    // Codes that share a map share its description file.
    auto file_code = [](const std::string& c) -> std::string {
        if (c == "4981" || c == "4982") return "4980";
        if (c == "4782") return "4780";
        if (c == "4721" || c == "8320") return "4720";
        if (c == "8120") return "4820";
        if (c == "8140") return "4840";
        if (c == "8180") return "4880";
        return c;
    };
    for (const model& md : models)
        for (std::uint32_t t = 0; t < 3; ++t) {
            SCOPED_TRACE(std::string(md.code) + " DSP type " + std::to_string(t));
            // A fresh card for each model and type, so allocations of one case cannot shift the
            // slots or positions of the next.
            test_card card(md.code, t, 48000, md.hw);
            dsm2::testing::build_standard(*card.mixer);
            char name[64];
            // The flags are printed in hex and the type in decimal: 4982 with DSP type 1 reads
            // /description_4980_0_1.txt.
            std::snprintf(name, sizeof name, "/description_%s_%x_%u.txt", file_code(md.code).c_str(), md.hw, t);
            std::string want = read_file(std::string(base::build_path("DSM2_TEST_DATA")) + name);
            ASSERT_FALSE(want.empty()) << name;
            // The shared file names the model it was written for.
            const std::string code = file_code(md.code);
            // Characters 6 to 9 of the text are the model code in the head line, so "model 4980"
            // becomes "model 4982". Both codes have four characters, and nothing else in the text
            // moves.
            if (code != md.code) want.replace(6, 4, md.code);
            const auto got = lines(describe(md.code, md.hw, t, *card.mixer));
            const auto expected = lines(want);
            // The line counts must agree before the loop, which indexes both lists with one
            // counter. A failed ASSERT ends the whole test, so models after the first mismatch are
            // not compared.
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i + 1;
        }
}

// The build writes what it describes: head stages read their input's DSP
// channel, bands start bypassed, routes and sums carry the operation bits.
TEST(mixer_build, words_in_the_card_follow_the_model) {
    test_card card("4720", 0);
    dsm2::testing::build_standard(*card.mixer);
    const dsm_mixer& m = *card.mixer;
    for (const auto& c : m.channels()) {
        const auto& head = m.iir().filter(c->filters().front()->filter_index());
        // A stage takes eight bytes from 0x4800 on, so slot 3 starts at 0x4818. The low byte of
        // its first word is the DSP input it reads.
        const std::uint32_t cw = dsm2::testing::peek(card.dsp, 0x4800 + 8 * head.slot());
        EXPECT_EQ(cw & 0xFF, c->input()->channel);
        // The mask picks bits 31, 30 and 28 and requires all three; the other bits are not looked
        // at. The output stage below must have bits 31, 30 and 29 instead.
        EXPECT_EQ(cw & 0xD0000000u, 0xD0000000u) << "head, disabled";
        const auto& out = m.iir().filter(c->output_stage());
        EXPECT_EQ(dsm2::testing::peek(card.dsp, 0x4800 + 8 * out.slot()) & 0xE0000000u, 0xE0000000u);
    }
    const auto& r = *m.routings()[32];  // "Analog 1": DSP output 34, from "DAW OUT 1" at full gain
    // The address follows from the command's position, four bytes each, and not from its index.
    const std::uint32_t w = dsm2::testing::peek(card.dsp, 0x2800 + 4 * m.mix().command(r.command_index()).position());
    // The source sits from bit 25 up, the DSP output from bit 18, the operation in bits 16 and 17
    // and the gain in the low 16 bits, where 0x2000 is unity. With channel number 12 the whole
    // word is 0x19892000.
    EXPECT_EQ(w, (m.channels()[12]->number() << 25) | 0x01000000u | (34u << 18) | (1u << 16) | 0x2000u);
    const auto& store = m.mix().command(m.sums()[0]->store_command());
    // The shift binds before the mask, so this takes bits 16 and 17. The value 3 marks the command
    // that stores a sum, where the plain route above has 1.
    EXPECT_EQ(dsm2::testing::peek(card.dsp, 0x2800 + 4 * store.position()) >> 16 & 3, 3u);
}

TEST(mixer_build, container_rules) {
    // An unknown model code still builds a mixer, with no map and no inputs, and a sample rate of
    // 0 is taken as 44100.
    test_card empty("1234", 0, 0);
    EXPECT_EQ(empty.mixer->sample_rate(), 44100u);
    EXPECT_TRUE(empty.mixer->inputs().empty());
    EXPECT_EQ(empty.mixer->map(), nullptr);
    // Construction clears slot 0 and every command word.
    std::size_t clears = 0;
    // Counts the writes whose first word is zero, 1030 in all: six for the slot and one for each
    // of the 1024 command words.
    for (const auto& c : empty.binding.calls) clears += c.write && c.first_word == 0;
    EXPECT_EQ(clears, 6u + 1024u);

    test_card card("4980", 0);
    dsm_mixer& m = *card.mixer;
    // A routing needs a channel to exist first. The refusal must leave the list of routings empty,
    // as the next check shows.
    EXPECT_THROW(m.add_routing(m.outputs()[0]->handle), dsp_error) << "no channel yet";
    EXPECT_EQ(m.routings().size(), 0u);
    dsm2::testing::build_channel(m, *m.inputs()[0]);
    dsm2::testing::build_channel(m, *m.inputs()[1]);
    const dsm_channel& second = *m.channels()[1];
    EXPECT_EQ(second.number(), 1u);
    EXPECT_STREQ(second.find_control(T::CHANNEL_NAME)->value().Ustring, "Channel 2");
    // The channel's own name comes from its number, counted from 1, while the input name comes
    // from the input it was built on.
    EXPECT_STREQ(second.find_control(T::CHANNEL_INPUT_NAME)->value().Ustring, "Analog 2");
    try {
        m.add_routing(m.inputs()[0]->handle);
        ADD_FAILURE() << "an input handle is no output";
    } catch (const dsp_error& e) {
        EXPECT_EQ(e.code(), TDSP_ERROR::invalid_element);
    }
    dsm_routing& r = m.add_routing(m.outputs()[3]->handle);
    EXPECT_EQ(r.number(), 0u) << "the refused routings took no number";
    // With no controls on the new routing the lookup asks for handle 0, which must find nothing.
    EXPECT_EQ(m.find_control(r.controls().empty() ? 0 : r.controls()[0]->handle()), nullptr);
}

TEST(mixer_build, elements_refuse_in_their_order) {
    test_card card("4980", 0);
    dsm_mixer& m = *card.mixer;
    dsm_channel& c = m.add_channel();
    // Gives the error code of a refused call as a number, or 0 when the call went through.
    auto code_of = [](auto&& f) {
        try {
            f();
        } catch (const dsp_error& e) {
            return static_cast<int>(e.code());
        }
        return 0;
    };
    EXPECT_EQ(code_of([&] { c.create_control(T::CHANNEL_GAIN, float_value(0)); }), 7) << "no filter yet";
    // Four bands: low shelf 90 Hz, peak 2500 Hz twice, high shelf 12000 Hz, all flat and bypassed.
    for (int b = 0; b < 4; ++b) c.add_filter(b == 3);
    const std::pair<TBIQUAD_TYPE, std::uint32_t> bands[] = {{TBIQUAD_TYPE::IIR_LOWSHELVE, 90},
                                                            {TBIQUAD_TYPE::IIR_PEAK, 2500},
                                                            {TBIQUAD_TYPE::IIR_PEAK, 2500},
                                                            {TBIQUAD_TYPE::IIR_HIGHSHELVE, 12000}};
    for (int b = 0; b < 4; ++b) {
        const dsm_filter& f = *c.filters()[b];
        EXPECT_EQ(f.created_type(), bands[b].first);
        EXPECT_EQ(f.design().frequency(), bands[b].second);
        EXPECT_EQ(f.design().gain(), 0.0f);
        EXPECT_FALSE(m.iir().filter(f.filter_index()).enabled());
        EXPECT_EQ(f.design().b0(), 1.0);
    }
    EXPECT_NE(c.create_control(T::CHANNEL_GAIN, float_value(0)), nullptr);
    // A second gain control on a channel is an error, while a type that does not belong to a
    // channel gives a null pointer and throws nothing, as the next two checks show.
    EXPECT_EQ(code_of([&] { c.create_control(T::CHANNEL_GAIN, float_value(0)); }), 7);
    EXPECT_EQ(c.create_control(T::SIGNAL_VOLUME, float_value(0)), nullptr) << "not a channel type";
    EXPECT_EQ(c.create_control(T::ROUTE_OUTPUT_SELECTOR, tvalue_zero()), nullptr);
    EXPECT_EQ(code_of([&] { c.filters()[0]->create_control(T::FILTER_Q, float_value(1)); }), 0);
    EXPECT_EQ(code_of([&] { c.filters()[0]->create_control(T::FILTER_Q, float_value(1)); }), 7);

    // A sum takes its volume control only after a storing signal was added. With no signal, or
    // just one added with false, creation is refused with code 10; after add_signal with true it
    // succeeds once.
    dsm_sum& master = m.add_sum(TSUM_TYPE::MASTER, TPANNING::LEFT);
    EXPECT_EQ(code_of([&] { master.create_control(T::SUM_VOLUME, float_value(0)); }), 10) << "no signal";
    dsm_signal& s = master.add_signal(c, false);
    EXPECT_EQ(code_of([&] { master.create_control(T::SUM_VOLUME, float_value(0)); }), 10) << "no store";
    dsm_control* vol = s.create_control(T::SIGNAL_VOLUME, float_value(-6));
    // A signal answers a repeated creation with the control it already has. The new start value 3
    // is dropped and -6 stays.
    EXPECT_EQ(s.create_control(T::SIGNAL_VOLUME, float_value(3)), vol) << "a second one is the first";
    EXPECT_EQ(vol->value().Ufloat, -6.0f);
    EXPECT_EQ(code_of([&] { s.create_control(T::SIGNAL_PREFADER_BUTTON, bool_value(false)); }), 10);
    master.add_signal(c, true);
    EXPECT_EQ(code_of([&] { master.create_control(T::SUM_VOLUME, float_value(0)); }), 0);
    EXPECT_EQ(code_of([&] { master.create_control(T::SUM_VOLUME, float_value(0)); }), 10);

    // A routing refuses a second volume with code 10, unlike a signal, which returns the first.
    dsm_routing& r = m.add_routing(m.outputs()[40]->handle);
    EXPECT_EQ(code_of([&] { r.create_control(T::ROUTE_VOLUME, float_value(0)); }), 0);
    EXPECT_EQ(code_of([&] { r.create_control(T::ROUTE_VOLUME, float_value(0)); }), 10);
    // A selector whose start value names nothing of this mixer creates nothing.
    EXPECT_EQ(code_of([&] { r.create_control(T::ROUTE_INPUT_SELECTOR, id_value(0xFFFFFFF0u)); }), 1);
    EXPECT_EQ(r.find_control(T::ROUTE_INPUT_SELECTOR), nullptr);
}

// Text tables hold 64 channels: a 65th channel reads an empty name and a
// name set on it stays its own.
TEST(mixer_build, text_tables_are_read_within_bounds) {
    test_card card("8001", 0);
    dsm_mixer& m = *card.mixer;
    // The channels get the numbers 0 to 64, so the last one lies just past the 64 entries of the
    // table.
    for (int i = 0; i < 65; ++i) m.add_channel().add_filter(false);
    dsm_channel& extra = *m.channels()[64];
    dsm_control* name = extra.create_control(T::CHANNEL_NAME, tvalue_zero());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->value().Ustring, "");
    name->full_set(text_value("Spare"));
    EXPECT_STREQ(name->value().Ustring, "Spare");
    // The name set above went into the control alone. Index 63, the last within the table, must
    // still read its own name.
    EXPECT_STREQ(m.channel_name(64), "");
    EXPECT_STREQ(m.channel_name(63), "Channel 64");
}

// A one-band channel's stage passes the signal, bypassed or enabled.
TEST(mixer_build, one_band_channel_passes_the_signal) {
    test_card card("4980", 0);
    dsm_mixer& m = *card.mixer;
    dsm2::testing::build_channel(m, *m.inputs()[0], 1);
    const dsm_filter& f = *m.channels()[0]->filters()[0];
    // A single band starts as a high pass with gain 1 and Q 1.2, where the four-band channel above
    // starts with shelves and peaks at gain 0.
    EXPECT_EQ(f.created_type(), TBIQUAD_TYPE::IIR_HIGHPASS);
    EXPECT_EQ(f.design().gain(), 1.0f);
    EXPECT_EQ(f.design().q(), 1.2f);
    // 0x4804 is the second word of slot 0, four bytes behind the word that holds the input. 1 <<
    // 27 is what a passing stage must have there.
    EXPECT_EQ(dsm2::testing::peek(card.dsp, 0x4804 + 8 * m.iir().filter(f.filter_index()).slot()), 1u << 27);
}

}  // namespace
