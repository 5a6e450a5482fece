// The default set-up an engine instance gets before it is announced: one
// four-band channel per input, one routing per output fed by its default
// channel, the master and headphone pairs and mono auxiliary sums as far as
// the mixer command budget allows, each control with its start value, and
// the halves of each stereo pair linked.
//
// The caller holds the instance's lock (the instance is not yet known to any
// client). Every step that the model refuses leaves its element or control
// out and the build goes on; no value-changed event is sent, because an
// element gives a control its start value before attaching the notifier.
#pragma once

#include <cstdint>
#include <optional>

#include "common/dsm2_types.h"

namespace dsm2 {

class dsm_mixer;
class dsm_sum;
struct dsm_input;
struct dsm_output;

// What a card's clock mode gives its mixer: the DSP type the command layer
// sizes itself by and the command budget of the default set-up. Modes
// without a mixer (0, the 384 kHz modes, unknown values) give nothing.
struct mixer_size {
    std::uint32_t dsp_type;
    std::uint32_t budget;
};
std::optional<mixer_size> mixer_size_for_clock_mode(std::uint32_t clock_mode);

// The sums of a default set-up, in build order.
struct default_sum {
    TSUM_TYPE type;
    TPANNING side;
    const char* name;
    bool master_variant;  // master signal controls (panning) or auxiliary ones (pre-fader send)
    float volume;         // SUM_VOLUME in dB
};

void build_default_mixer(dsm_mixer& mixer, std::uint32_t budget);

// The steps of the build, each on its own.
void add_default_channel(dsm_mixer& mixer, const dsm_input& input);
void add_default_routing(dsm_mixer& mixer, const dsm_output& output);
// The new sum, or nullptr when the model refused it.
dsm_sum* add_default_sum(dsm_mixer& mixer, const default_sum& plan);
// Links each channel's signal controls on the left sum with those on the
// right one, and the two sums' level pre-fader buttons.
void link_stereo_pair(dsm_sum& left, dsm_sum& right);

}  // namespace dsm2
