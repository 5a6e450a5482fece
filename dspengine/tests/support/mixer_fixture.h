// A card for the mixer model in one line: the card's DSP model, the
// DSP-memory binding, and an instance stand-in that records the
// value-changed events and (optionally) every DSP write as one log. The
// standard build is the engine's default set-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/dsm2_errors.h"
#include "maps/io_maps.h"
#include "model/dsm_links.h"
#include "model/dsm_mixer.h"
#include "simdsp/card_dsp.h"
#include "instance/dsm_default_mixer.h"
#include "support/card_binding.h"

namespace dsm2::testing {

// The command budget of a DSP type.
inline std::uint32_t budget_of(std::uint32_t dsp_type) { return mixer_dsp_control::budget_for(dsp_type); }

// Binds one simulated DSP, its memory binding and one mixer together, and serves as the instance
// the mixer is built on. Value changes come in through notify_value_change and memory writes
// through the binding's on_write hook. Both append to the same log, so a test can check how they
// interleave.
class test_card final : public dsm_instance_ref {
public:
    // A snapshot taken at notification: type, value and client_ref are copied out of the control,
    // while the control pointer owns nothing.
    struct event {
        dsm_control* control;
        TCONTROL_TYPE type;
        TVALUE value;
        std::uint32_t client_ref;
    };

    // The code parameter is a reference to an array of five chars, so only a four-character
    // literal with its NUL compiles.
    test_card(const char (&code)[5], std::uint32_t dsp_type, std::uint32_t rate = 48000, std::uint32_t hw_flags = 0)
        : dsp(rate), binding(dsp), code_(dsm2::product_code(code)), hw_flags_(hw_flags) {
        // The command count is set before the mixer exists, so the DSP already has the budget of
        // its type when construction starts. The mixer is made in the body, after code_ and
        // hw_flags_ are initialised, because it receives this object as its instance.
        dsp.set_command_count(budget_of(dsp_type));
        mixer = std::make_unique<dsm_mixer>(*this, dsp_type, rate);
    }

    card_handle card() const override { return const_cast<test_card*>(this); }
    // The overrides are const but hand out mutable access, hence the casts; the caller gets this
    // card's own binding, not a copy.
    dsp_memory& memory() const override { return const_cast<card_binding&>(binding); }
    std::uint32_t product_code() const override { return code_; }
    std::uint32_t hw_flags() const override { return hw_flags_; }
    // Events are collected from construction on; the text log gets a line only while logging is
    // set.
    void notify_value_change(dsm_control& c) override {
        events.push_back({&c, c.type(), c.get_value(), c.client_ref()});
        if (logging) log.push_back("event " + name_of(c) + " " + value_text(c.type(), c.get_value()));
    }

    // Starts a log of events and DSP writes.
    void start_log() {
        // Everything recorded so far is dropped, including the binding's calls, so that set-up
        // traffic stays out of what a test compares. Calling it again starts a fresh log.
        logging = true;
        log.clear();
        binding.calls.clear();
        events.clear();
        binding.on_write = [this](std::uint32_t address, std::uint32_t word) {
            // The hook stays installed once set, so clearing the flag silences writes and event
            // lines together.
            if (!logging) return;
            char line[48];
            // Address 0x1A with word 0x800000 gives "write 001A 00800000". The widths are
            // minimums; eight digits in both fields still fit the buffer.
            std::snprintf(line, sizeof line, "write %04X %08X", address, word);
            log.emplace_back(line);
        };
    }

    // A stable name of a control: its element and type.
    std::string name_of(const dsm_control& c) const {
        // The most specific owner is tested first, since signal and filter names also use the
        // channel pointer; testing the channel earlier would shorten them. A signal from channel 3
        // to sum 1 starts with "ch3>sum1", and a control with none of these owners gets just "."
        // and its type name.
        const control_owners& o = c.owners();
        std::string n;
        if (o.signal)
            n = "ch" + std::to_string(o.channel->number()) + ">sum" + std::to_string(o.sum->number());
        else if (o.filter)
            n = "ch" + std::to_string(o.channel->number()) + ".f" + std::to_string(filter_position(*o.filter));
        else if (o.channel)
            n = "ch" + std::to_string(o.channel->number());
        else if (o.sum)
            n = "sum" + std::to_string(o.sum->number());
        else if (o.routing)
            n = "rt" + std::to_string(o.routing->number());
        return n + "." + control_type_name(static_cast<std::uint32_t>(c.type()));
    }

    static std::string value_text(TCONTROL_TYPE t, const TVALUE& v) {
        char b[64];
        // The type decides which member of the value is read. Types not listed are printed as
        // booleans, so a new numeric or text type needs its own case here.
        switch (t) {
        case TCONTROL_TYPE::CHANNEL_GAIN:
        case TCONTROL_TYPE::SIGNAL_VOLUME:
        case TCONTROL_TYPE::SUM_VOLUME:
        case TCONTROL_TYPE::ROUTE_VOLUME:
        case TCONTROL_TYPE::FILTER_GAIN:
        case TCONTROL_TYPE::FILTER_Q:
            // Nine significant digits distinguish any two 32-bit floats, so a log comparison
            // catches the smallest change; 0.7f prints as 0.699999988.
            std::snprintf(b, sizeof b, "%.9g", v.Ufloat);
            return b;
        case TCONTROL_TYPE::SIGNAL_PANNING:
        case TCONTROL_TYPE::FILTER_FREQ:
            return std::to_string(v.Uint);
        case TCONTROL_TYPE::FILTER_TYPE_CHOOSER:
            return std::to_string(static_cast<std::uint32_t>(v.Ufilter_type));
        case TCONTROL_TYPE::CHANNEL_INPUT_DESCRIPTION:
        case TCONTROL_TYPE::CHANNEL_NAME:
        case TCONTROL_TYPE::SUM_DESCRIPTION:
        case TCONTROL_TYPE::SUM_NAME:
        case TCONTROL_TYPE::CHANNEL_INPUT_NAME:
        case TCONTROL_TYPE::ROUTE_INPUT_NAME:
        case TCONTROL_TYPE::ROUTE_INPUT_DESCRIPTION:
        case TCONTROL_TYPE::ROUTE_OUTPUT_NAME:
        case TCONTROL_TYPE::ROUTE_OUTPUT_DESCRIPTION:
            return std::string("\"") + v.Ustring + "\"";
        default:
            return v.Ubool ? "true" : "false";
        }
    }

    // Declaration order matters: the binding is constructed over dsp, and destruction runs in
    // reverse, so the mixer goes first while both still exist.
    simdsp::card_dsp dsp;
    card_binding binding;
    std::unique_ptr<dsm_mixer> mixer;
    std::vector<event> events;
    std::vector<std::string> log;
    bool logging = false;

private:
    // Finds the zero-based place of a filter in its channel by comparing addresses; a filter not
    // in the list yields the list's size.
    static std::size_t filter_position(const dsm_filter& f) {
        const auto& list = f.channel().filters();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].get() == &f) return i;
        return list.size();
    }

    std::uint32_t code_;
    std::uint32_t hw_flags_;
};

// Runs one create step of the build; a refused step leaves its element or
// control out, as a default set-up does.
template <typename F>
void step(F&& f) {
    // Only dsp_error is swallowed; other exceptions still reach the test. When f throws, an
    // assignment inside it never happens, so the caller's variable keeps its earlier value, which
    // build_channel relies on.
    try {
        f();
    } catch (const dsp_error&) {
    }
}

using sum_plan = default_sum;

inline void build_sum(dsm_mixer& m, const sum_plan& p) { add_default_sum(m, p); }

// A channel of the default set-up, or one with fewer bands for the cases
// that need one (the first bands' controls; a single band carries none).
inline void build_channel(dsm_mixer& m, const dsm_input& input, std::uint32_t bands = 4) {
    if (bands == 4) {
        add_default_channel(m, input);
        return;
    }
    // Not wrapped in a step: without a channel there is nothing to build on, so a failure here
    // goes to the caller.
    dsm_channel& c = m.add_channel();
    struct band {
        TBIQUAD_TYPE type;
        float q;
        std::int32_t hz;
    };
    const band table[3] = {{TBIQUAD_TYPE::IIR_LOWSHELVE, 0.7f, 125},
                           {TBIQUAD_TYPE::IIR_PEAK, 1.2f, 300},
                           {TBIQUAD_TYPE::IIR_PEAK, 1.2f, 2500}};
    for (std::uint32_t b = 0; b < bands && b < 3; ++b) {
        // Reset for each band, so that a refused add_filter is seen as null instead of reusing the
        // previous band's filter.
        dsm_filter* f = nullptr;
        // The argument is true just for the final band: with two bands it is false for b = 0 and
        // true for b = 1.
        step([&] { f = &c.add_filter(b + 1 == bands); });
        if (!f || bands == 1) continue;
        // Each control has its own step, so one refusal does not keep the later ones from being
        // tried.
        step([&] { f->create_control(TCONTROL_TYPE::FILTER_GAIN, float_value(0.0f)); });
        step([&] { f->create_control(TCONTROL_TYPE::FILTER_TYPE_CHOOSER, filter_type_value(table[b].type)); });
        step([&] { f->create_control(TCONTROL_TYPE::FILTER_Q, float_value(table[b].q)); });
        step([&] { f->create_control(TCONTROL_TYPE::FILTER_FREQ, int_value(table[b].hz)); });
        step([&] { f->create_control(TCONTROL_TYPE::FILTER_ENABLE_BUTTON, bool_value(false)); });
    }
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_INPUT_SELECTOR, id_value(input.handle)); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_MUTE_BUTTON, bool_value(false)); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_GAIN, float_value(0.0f)); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_PHASE_BUTTON, bool_value(false)); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_DIGITAL_BUTTON, bool_value(false)); });
    TVALUE name = tvalue_zero();
    // The value is read back from the created control, not taken from the zero passed in, and then
    // seeds the description and channel name below. If this step is refused, both start from
    // tvalue_zero().
    step([&] { name = c.create_control(TCONTROL_TYPE::CHANNEL_INPUT_NAME, tvalue_zero())->get_value(); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_INPUT_DESCRIPTION, name); });
    step([&] { c.create_control(TCONTROL_TYPE::CHANNEL_NAME, name); });
}

inline void build_routing(dsm_mixer& m, const dsm_output& out) { add_default_routing(m, out); }
inline void link_pair(dsm_sum& l, dsm_sum& r) { link_stereo_pair(l, r); }

// The default set-up on an empty mixer, with the budget of its DSP type.
inline void build_standard(dsm_mixer& m) { build_default_mixer(m, m.mix().budget()); }

}  // namespace dsm2::testing
