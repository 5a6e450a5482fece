// Instances and card events end to end: the engine over the core-interface
// library on cards of the test machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "instance/dsm_instances.h"
#include "maps/io_maps.h"
#include "simdsp/card_dsp.h"
#include "support/engine_machine.h"
#include "base/build_paths.h"

namespace {

using dsm2::testing::card_in_slot;
using dsm2::testing::seen_event;
using E = TDSM2_EVENT;
using T = TCONTROL_TYPE;

// Cards the test machine starts (in firmware-update-only mode, which keeps
// their core-interface device and DSP window).
constexpr std::uint16_t kTavrin8 = 0x4982;
constexpr std::uint16_t kZx8 = 0x4782;

// The block as a previous user of the card left it, through the library.
void fill_block(DCIF_HCARD card, std::uint32_t base) {
    // Writes 64 consecutive words from 0x5400, each one higher than the last: base 0x1000 gives
    // 0x1000 up to 0x103F. As no two words are equal, a restore that is shifted or cut short is
    // noticed.
    std::uint32_t words[64];
    for (std::uint32_t i = 0; i < 64; ++i) words[i] = base + i;
    ASSERT_EQ(dcif_WriteDspMem(card, 0, words, 0x5400, 64), DCIF_OK);
}
// Reads the block from the card model directly, not through the library. Step 1 matches what
// fill_block wrote: with base 0x1000, word 63 at 0x54FC must be 0x103F. Step 0 asks for the same
// value in all 64 words, as for a cleared block.
bool block_is(simcard::Card& card, std::uint32_t base, std::uint32_t step) {
    for (std::uint32_t i = 0; i < 64; ++i)
        if (card.reg(0, 0x5400 + 4 * i) != base + step * i) return false;
    return true;
}

// The instance behind a handle, for looks at its mixer.
struct held_instance {
    // Holds the lock for as long as the object lives. The tests put it in a block of its own, so
    // it is released before they call the exports again, and check the lock first because a handle
    // may have no instance behind it.
    explicit held_instance(DSM2_HANDLE h) : lock(h) {}
    dsm2::instance_lock lock;
};

// Returns the first control of the given type on the channel, or 0 if it has none. The exports
// refuse 0 as a control, so a missing one fails at its next use.
DSM2_HANDLE control_of(DSM2_HANDLE h, DSM2_HANDLE channel, T type) {
    std::uint32_t n = 0;
    EXPECT_EQ(dsm2_get_numof_channel_controls(h, channel, &n), 0);
    std::vector<TDSM2_CONTROL_DESCRIPTOR> list(n);
    EXPECT_EQ(dsm2_get_channel_controls(h, channel, n, list.data()), 0);
    for (auto& d : list)
        if (d.typ == type) return d.id;
    return 0;
}
// Gives 0 for an empty list, so the first element is not touched when there is none.
DSM2_HANDLE first_channel(DSM2_HANDLE h) {
    std::uint32_t n = 0;
    EXPECT_EQ(dsm2_get_numof_channels(h, &n), 0);
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> list(n);
    EXPECT_EQ(dsm2_get_channels(h, n, list.data()), 0);
    return n ? list[0].id : 0;
}

class instances : public dsm2::testing::engine_machine {};

// Follows the block at 0x5400 through an instance's life: filled by an earlier user, saved and
// cleared when the instance is created, and written back at the start.
TEST_F(instances, creation_saves_and_clears_the_block_and_stops_every_slot_start_restores_it) {
    plug(0, kTavrin8);
    init();
    const std::uint32_t c = client();
    settle();
    // That something did not happen can be checked only after the card's arrival has been dealt
    // with, hence the settle() before this count.
    EXPECT_EQ(rec(c).count(E::dsm2_ev_pnp_AddHw), 0u) << "a card arrives in clock mode 0: no mixer";
    auto card = card_in_slot(0);
    // Must come before the mode change, because creating the instance is what saves the block.
    fill_block(card_handle(0), 0x1000);
    // The slots lie eight bytes apart from 0x4800, so slot 200 is at 0x4E40 and slot 255 at
    // 0x4FF8. Both are set to non-zero values so that the zeros checked below show they were
    // stopped.
    card->set_reg(0, 0x4800 + 8 * 200, 0x40000000u);  // a slot a previous instance left running
    card->set_reg(0, 0x4800 + 8 * 255, 0x50000003u);

    mode(0, 3);  // into a usable mode with no instance: one as for an arrival
    seen_event e{};
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_AddHw, 1, &e));
    const DSM2_HANDLE h = e.info.instance.instance;
    EXPECT_NE(h, 0u);
    EXPECT_EQ(e.info.instance.clock_mode, 3u);
    EXPECT_STREQ(e.info.instance.name, "Tavrin 8 DIDI");
    EXPECT_TRUE(block_is(*card, 0, 0)) << "cleared until the start";
    EXPECT_EQ(card->reg(0, 0x4800 + 8 * 200), 0u);
    EXPECT_EQ(card->reg(0, 0x4800 + 8 * 255), 0u);
    {
        held_instance held(h);
        ASSERT_TRUE(held.lock);
        // The type depends on the clock mode: 0 here in mode 3, while the rebuild test finds 1 in
        // mode 2.
        EXPECT_EQ(held.lock->mixer().dsp_type(), 0u);
        EXPECT_EQ(held.lock->mixer().mix().budget(), 1024u);
    }

    ASSERT_EQ(dsm2_instance_start(h), 0);
    EXPECT_TRUE(block_is(*card, 0x1000, 1));
    // Overwrites the block between the two starts. The second start must bring back the 0x1000
    // pattern, which shows that it writes the saved copy again and does not save what it finds.
    fill_block(card_handle(0), 0x7000);
    ASSERT_EQ(dsm2_instance_start(h), 0) << "repeatable";
    EXPECT_TRUE(block_is(*card, 0x1000, 1));
}

// Covers a card whose block is saved twice: once in a mode that gets no instance, and again when a
// usable mode follows.
TEST_F(instances, a_384k_mode_gets_none_and_a_usable_mode_after_it_gets_one_with_a_silent_block) {
    plug(0, kTavrin8);
    init();
    const std::uint32_t c = client();
    settle();
    auto card = card_in_slot(0);
    fill_block(card_handle(0), 0x2000);
    // Mode 6 yields no instance, yet the block is still cleared, so the pattern of 0x2000 is gone
    // from the card after this.
    mode(0, 6);
    settle();
    EXPECT_EQ(rec(c).count(E::dsm2_ev_pnp_AddHw), 0u);
    EXPECT_TRUE(block_is(*card, 0, 0)) << "read and left cleared " << std::hex << card->reg(0, 0x5400) << " " << card->reg(0, 0x5404);
    EXPECT_EQ(dsm2::dsm_instances().size(), 0u);

    // The instance created now reads the block as the previous mode left it, all zeros. The first
    // pattern is not kept for it.
    mode(0, 2);
    seen_event e{};
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_AddHw, 1, &e));
    EXPECT_EQ(e.info.instance.clock_mode, 2u);
    ASSERT_EQ(dsm2_instance_start(e.info.instance.instance), 0);
    EXPECT_TRUE(block_is(*card, 0x8000, 0)) << "a saved block of zeros comes back as 0x8000";
}

// Sets the two kinds of clock change side by side: a new rate keeps the instance and its handles,
// a new mode replaces them.
TEST_F(instances, a_mode_change_rebuilds_with_a_new_handle_a_rate_change_only_redesigns) {
    plug(0, kTavrin8);
    init();
    const std::uint32_t c = client();
    mode(0, 3);
    const DSM2_HANDLE h1 = added(c);
    const DSM2_HANDLE gain = control_of(h1, first_channel(h1), T::CHANNEL_GAIN);
    ASSERT_NE(gain, 0u);

    rate(0, 96000);
    settle();
    // The one event is the arrival's own AddHw from before the rate change.
    EXPECT_EQ(rec(c).events().size(), 1u) << "no client event for a rate change";
    {
        held_instance held(h1);
        ASSERT_TRUE(held.lock);
        EXPECT_EQ(held.lock->mixer().sample_rate(), 96000u);
    }

    mode(0, 2);
    seen_event removed{}, again{};
    // The recorder's counts run from the client's registration, so the rebuild's AddHw is number
    // 2, after the one for h1, while its RemoveHw is number 1.
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_RemoveHw, 1, &removed));
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_AddHw, 2, &again));
    EXPECT_EQ(removed.info.instance_handle.instance, h1);
    const DSM2_HANDLE h2 = again.info.instance.instance;
    EXPECT_NE(h2, h1);
    EXPECT_EQ(again.info.instance.clock_mode, 2u);
    std::uint32_t n = 0;
    // The old handle is refused with 8 although a successor runs on the same card. A client has to
    // take the new handle from the event and look up its controls again.
    EXPECT_EQ(dsm2_get_numof_channels(h1, &n), 8);
    TVALUE v = tvalue_zero();
    // The instance is checked before the control, so the dead instance gives 8 here, and the next
    // call, with a live instance and an old control, gives 14.
    EXPECT_EQ(dsm2_get_control_value(h1, gain, &v), 8);
    EXPECT_EQ(dsm2_get_control_value(h2, gain, &v), 14) << "the old control is not the new instance's";
    {
        held_instance held(h2);
        ASSERT_TRUE(held.lock);
        EXPECT_EQ(held.lock->mixer().dsp_type(), 1u);
        EXPECT_EQ(held.lock->mixer().sample_rate(), 96000u) << "the record copy keeps the current rate";
    }

    // A mode without a mixer removes the instance and puts none in its place, so the number of
    // AddHw events stays at 2.
    mode(0, 6);
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_RemoveHw, 2));
    settle();
    EXPECT_EQ(rec(c).count(E::dsm2_ev_pnp_AddHw), 2u);
    mode(0, 1);
    seen_event third{};
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_AddHw, 3, &third));
    EXPECT_EQ(third.info.instance.clock_mode, 1u);
    // A gap without an instance does not bring the old handle back either.
    EXPECT_NE(third.info.instance.instance, h2);
}

// An unavailable card keeps its instance, in contrast to a mode change. A mode change that arrives
// in the meantime is held over until the card returns.
TEST_F(instances, unavailability_and_return_keep_the_instance_a_mode_change_meanwhile_is_seen_on_return) {
    plug(0, kTavrin8);
    init();
    const std::uint32_t c = client();
    mode(0, 3);
    const DSM2_HANDLE h = added(c);
    const DSM2_HANDLE gain = control_of(h, first_channel(h), T::CHANNEL_GAIN);
    TVALUE v = tvalue_zero();
    // A value other than the default marks the instance's state; finding it after the return shows
    // that the mixer was kept and not built anew.
    v.Ufloat = -6.0f;
    ASSERT_EQ(dsm2_set_control_value(h, gain, v), 0);

    ASSERT_TRUE(RaiseCardNotification(0, NTFY_FPGA_RESET, 0));
    seen_event e{};
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_HwUnAvailable, 1, &e));
    EXPECT_EQ(e.info.instance_handle.instance, h);
    ASSERT_TRUE(RaiseCardNotification(0, NTFY_FPGA_REINIT, 1));
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_HwAvailable, 1, &e));
    // Same handle as before the reset, so a client can go on using the handles it has.
    EXPECT_EQ(e.info.instance.instance, h);
    EXPECT_EQ(e.info.instance.clock_mode, 3u);
    TVALUE back = tvalue_zero();
    ASSERT_EQ(dsm2_get_control_value(h, gain, &back), 0);
    EXPECT_FLOAT_EQ(back.Ufloat, -6.0f);

    ASSERT_TRUE(RaiseCardNotification(0, NTFY_FPGA_RESET, 0));
    // Sent while the card is unavailable, so it must have no visible effect until the reinit
    // below.
    mode(0, 2);
    settle();
    EXPECT_EQ(rec(c).count(E::dsm2_ev_pnp_RemoveHw), 0u) << "nothing is rebuilt on an unavailable card";
    ASSERT_TRUE(RaiseCardNotification(0, NTFY_FPGA_REINIT, 1));
    // The mode now differs from the one the instance was built for, so the return leads to a
    // removal and a new arrival.
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_RemoveHw, 1, &e));
    EXPECT_EQ(e.info.instance_handle.instance, h);
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_AddHw, 2, &e));
    EXPECT_EQ(e.info.instance.clock_mode, 2u);
    // The single HwAvailable is from the first return; the second one was answered by the rebuild
    // and is not announced as a return.
    EXPECT_EQ(rec(c).count(E::dsm2_ev_pnp_HwAvailable), 1u);
}

// Two cards are needed, so that one instance is left for the late client to hear about after the
// other is removed.
TEST_F(instances, removal_announces_and_releases_and_a_new_client_hears_only_live_instances) {
    plug(0, kTavrin8);
    plug(1, kZx8);
    init();
    const std::uint32_t c = client();
    mode(0, 3);
    mode(1, 3);
    added(c, 2);
    // The two arrivals may come in either order: b is the card in slot 1.
    DSM2_HANDLE a = 0, b = 0;
    // The event's card pointer is the library's card handle, and its CardId tells the slots apart.
    // The conditional picks which of the two variables receives the handle.
    for (const auto& e : rec(c).events())
        if (e.code == E::dsm2_ev_pnp_AddHw)
            (static_cast<DCIF_HCARD>(e.card)->CardId == 1 ? b : a) = e.info.instance.instance;
    ASSERT_EQ(kernel::pci::surprise_unplug(1), 0);
    seen_event e{};
    ASSERT_TRUE(rec(c).wait(E::dsm2_ev_pnp_RemoveHw, 1, &e));
    EXPECT_EQ(e.info.instance_handle.instance, b);
    // The release follows the announcement, which this thread may hear
    // before the engine's own thread has gone on to release.
    std::uint32_t n = 0;
    std::int32_t refused = 0;
    // Polls until the handle is refused with 8, at most 500 times 10 ms, or about five seconds. If
    // the release does not come, the check below fails with the last code.
    for (int i = 0; i < 500 && (refused = dsm2_get_numof_inputs(b, &n)) != 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refused, 8);
    const std::uint32_t late = client();
    // Read without waiting, so the replay must be complete when the client's registration returns.
    // The removed instance must not appear in it.
    const auto replay = rec(late).events();
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0].code, E::dsm2_ev_pnp_AddHw);
    EXPECT_EQ(replay[0].info.instance.instance, a);
}

// ------------------------------------------------------------ two models

struct golden {
    // The counts start at zero, so a file that cannot be opened leaves channels at 0, which the
    // caller checks for.
    std::uint32_t channels = 0, routings = 0, sums = 0;
    std::vector<std::string> channel_names;
};
// Takes two kinds of line from the text: the one with the three totals, and those that begin with
// "channel " and carry a name. Anything else is skipped.
golden read_golden(const std::string& path) {
    golden g;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "channels %u routings %u sums %u", &g.channels, &g.routings, &g.sums) == 3)
            continue;
        const auto at = line.find(" CHANNEL_NAME=\"");
        // rfind at position 0 is a test for the line's start. The space in "channel " keeps the
        // totals line, which begins with "channels", from matching.
        if (line.rfind("channel ", 0) == 0 && at != std::string::npos) {
            // The marker is 15 characters long, counting its leading space and the opening quote.
            // In a line such as channel 0 CHANNEL_NAME="Analog 1" it is found at 9, the name
            // starts at 24 and the closing quote is at 32, which leaves 8 characters.
            const auto from = at + 15;
            g.channel_names.push_back(line.substr(from, line.find('"', from) - from));
        }
    }
    return g;
}

// The result is relative to full scale: a sine with an amplitude of 0.25 gives about 0.177. The
// samples are squared as doubles because a 32-bit product would overflow. The vector must not be
// empty, or the division gives NaN.
double rms(const std::vector<std::int32_t>& s) {
    double sum = 0;
    for (std::int32_t x : s) sum += double(x) * x;
    return std::sqrt(sum / s.size()) / simdsp::card_dsp::full_scale;
}

// Plays a tone into the card's DSP program as the card model holds it;
// the RMS at the DSP output of routing 0.
double play(simcard::Card& card, const dsm2::dsm_mixer& m) {
    simdsp::card_dsp dsp(48000);
    // The number of commands comes from the mixer's own budget, so the simulated DSP runs as much
    // of the program as the mixer planned for.
    dsp.set_command_count(m.mix().budget());
    std::vector<std::uint32_t> words;
    // Copies the 2560 words from 0x2800 up to 0x5000, a range that also takes in the slots at
    // 0x4800.
    for (std::uint32_t a = 0x2800; a < 0x5000; a += 4) words.push_back(card.reg(0, a));
    EXPECT_TRUE(dsp.write(0x2800, words.data(), words.size()));
    const dsm2::dsm_output& out = *m.outputs()[0];
    // The tone has to enter at the input that feeds this output by default, or nothing would be
    // heard there.
    const dsm2::dsm_input& in = *m.inputs()[out.default_source];
    // At 48000 Hz a 1 kHz period is 48 samples, so 4800 frames hold 100 whole periods and no
    // partial one skews the RMS.
    const std::size_t frames = 4800;
    std::vector<std::int32_t> tone(frames), result(frames);
    for (std::size_t i = 0; i < frames; ++i)
        tone[i] = std::int32_t(0.25 * simdsp::card_dsp::full_scale * std::sin(2 * M_PI * 1000.0 * i / 48000));
    // Channels without a buffer stay null; just the one input and the one output are connected.
    std::vector<const std::int32_t*> ins(64, nullptr);
    std::vector<std::int32_t*> outs(64, nullptr);
    ins[in.channel] = tone.data();
    outs[out.channel] = result.data();
    dsp.process(ins, outs, frames);
    return rms(result);
}

// Runs two different models at once with two clients, compares each default mixer with its stored
// description, then follows a gain change from the export to the events, the card's registers and
// the sound.
TEST_F(instances, two_models_announced_to_two_clients_walked_set_and_heard) {
    plug(0, kTavrin8);
    plug(1, kZx8);
    init();
    const std::uint32_t first = client();
    const std::uint32_t second = client();
    mode(0, 3);
    mode(1, 3);
    DSM2_HANDLE handles[2];
    for (int k = 0; k < 2; ++k) {
        seen_event e1{}, e2{};
        // The wait asks for arrival number k + 1 from both clients. The equal handles below then
        // show that the two heard the arrivals in the same order.
        ASSERT_TRUE(rec(first).wait(E::dsm2_ev_pnp_AddHw, k + 1, &e1));
        ASSERT_TRUE(rec(second).wait(E::dsm2_ev_pnp_AddHw, k + 1, &e2));
        EXPECT_EQ(e1.info.instance.instance, e2.info.instance.instance);
        EXPECT_EQ(e1.card, e2.card);
        // The arrivals may come in either order: index by the card's id.
        handles[static_cast<DCIF_HCARD>(e1.card)->CardId] = e1.info.instance.instance;
    }
    EXPECT_NE(handles[0], handles[1]);

    // Their models share the maps (and default mixers) of these.
    const char* codes[2] = {"4980", "4780"};
    const char* own[2] = {"4982", "4782"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(codes[k]);
        const DSM2_HANDLE h = handles[k];
        std::uint32_t hw = 0;
        {
            held_instance held(h);
            ASSERT_TRUE(held.lock);
            EXPECT_EQ(held.lock->product_code(), k == 0 ? dsm2::product_code("4982") : dsm2::product_code("4782"));
            (void)own;
            // Copied out because the lock ends with this block, while the value is checked after
            // it.
            hw = held.lock->hw_flags();
        }
        char name[128];
        // The file is the one for mode 3, the mode both cards were set to above.
        std::snprintf(name, sizeof name, "%s/default_%s_0_mode3.txt", base::build_path("DSM2_TEST_DATA"), codes[k]);
        EXPECT_EQ(hw & 0x800, 0u) << "no TDM variant of the map";
        const golden g = read_golden(name);
        // Stops here if the file was missing or had no totals line; the comparisons below would
        // otherwise run against zeros.
        ASSERT_GT(g.channels, 0u) << name;
        std::uint32_t n = 0;
        ASSERT_EQ(dsm2_get_numof_channels(h, &n), 0);
        EXPECT_EQ(n, g.channels);
        ASSERT_EQ(dsm2_get_numof_routings(h, &n), 0);
        EXPECT_EQ(n, g.routings);
        ASSERT_EQ(dsm2_get_numof_sums(h, &n), 0);
        EXPECT_EQ(n, g.sums);
        std::vector<TDSM2_CHANNEL_DESCRIPTOR> channels(g.channels);
        ASSERT_EQ(dsm2_get_channels(h, g.channels, channels.data()), 0);
        // Fatal, because the loop below indexes the names by channel number.
        ASSERT_EQ(g.channel_names.size(), g.channels);
        for (std::uint32_t i = 0; i < g.channels; ++i) {
            TVALUE v = tvalue_zero();
            // A channel's name is a control like its gain and comes back as a string in the value.
            ASSERT_EQ(dsm2_get_control_value(h, control_of(h, channels[i].id, T::CHANNEL_NAME), &v), 0);
            EXPECT_EQ(g.channel_names[i], v.Ustring);
        }
    }

    // A channel gain on the first card: both clients hear it, the card's
    // DSP words carry it, the tone at routing 0's output follows it.
    const DSM2_HANDLE h = handles[0];
    auto card = card_in_slot(0);
    double before = 0;
    {
        held_instance held(h);
        // Played while the lock is held, since play() walks the instance's mixer.
        before = play(*card, held.lock->mixer());
    }
    // The tone alone has an RMS of about 0.177 of full scale, so more than 0.1 shows that it
    // passes through. It also keeps the division at the end away from zero.
    EXPECT_GT(before, 0.1);
    std::uint32_t outputs = 0;
    ASSERT_EQ(dsm2_get_numof_outputs(h, &outputs), 0);
    std::vector<TDSM2_OUTPUT_DESCRIPTOR> outs(outputs);
    ASSERT_EQ(dsm2_get_outputs(h, outputs, outs.data()), 0);
    std::vector<TDSM2_CHANNEL_DESCRIPTOR> channels(outs[0].default_source + 1);
    std::uint32_t nch = 0;
    ASSERT_EQ(dsm2_get_numof_channels(h, &nch), 0);
    channels.resize(nch);
    ASSERT_EQ(dsm2_get_channels(h, nch, channels.data()), 0);
    // play() feeds the input that output 0 names as its default source. The same index picks the
    // channel here, so the gain changed is the one the tone runs through.
    const DSM2_HANDLE gain = control_of(h, channels[outs[0].default_source].id, T::CHANNEL_GAIN);
    // The number set here has to come back as client_id in the change event, to both clients
    // alike.
    ASSERT_EQ(dsm2_set_control_client_ref(h, gain, 77), 0);
    rec(first).clear();
    rec(second).clear();
    TVALUE v = tvalue_zero();
    // 10^(-6.0206 / 20) is 0.5, so the tone's level must halve.
    v.Ufloat = -6.0206f;
    ASSERT_EQ(dsm2_set_control_value(h, gain, v), 0);
    for (std::uint32_t c : {first, second}) {
        const auto events = rec(c).events();  // before the set returned, on this thread
        ASSERT_GE(events.size(), 1u);
        EXPECT_EQ(events[0].code, E::dsm2_ev_ValueChange);
        EXPECT_EQ(events[0].info.value_change.id, gain);
        EXPECT_EQ(events[0].info.value_change.typ, T::CHANNEL_GAIN);
        EXPECT_FLOAT_EQ(events[0].info.value_change.val.Ufloat, -6.0206f);
        EXPECT_EQ(events[0].info.value_change.client_id, 77u);
        // The callback ran on the thread that called the set, so a client's callback is entered
        // from within its own export call.
        EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    }
    double after = 0;
    {
        held_instance held(h);
        after = play(*card, held.lock->mixer());
    }
    // A ratio of the two runs, so the path's own gain cancels out and just the change counts.
    EXPECT_NEAR(after / before, 0.5, 0.01);
}

}  // namespace
