// Gain products along the signal path: the linear factors of every volume
// control on a path multiplied (as floats, in list order) into the one Q2.13
// gain of the path's mixer command; the pan law; the level readouts.
#pragma once

#include <cstdint>

#include "common/dsm2_types.h"

namespace dsm2 {

class dsm_base;
class dsm_channel;
class dsm_signal;
class dsm_sum;
class dsm_routing;
class mixer_dsp_control;

// The largest gain a command holds: 0x7FFF / 8192.
inline constexpr float gain_limit = 3.9998779296875f;

// 10^(db / 20) in single precision.
float db_factor(float db);
// The factor of a pan position on a sum of that side.
float pan_factor(std::int32_t position, TPANNING side);
// Product of the factors of the element's volume controls, in list order,
// starting from `g`; SIGNAL_PREFADER_BUTTON is left out.
float volume_product(const dsm_base& element, float g);

// Quantises g into the command's gain field (encode, commit). TDSP_ERROR 9
// for a missing command, 13 for a product that does not fit.
void quantise_gain(mixer_dsp_control& mix, std::uint32_t command_index, float g);

// Recomputes signal S (and, for a master signal, the auxiliary sends of its
// channel that follow it).
void compute_signal(dsm_signal& s);
// Recomputes every signal of the sum / of the channel.
void compute_sum_signals(dsm_sum& u);
void compute_channel_signals(dsm_channel& c);
// Route gain for all causes.
void compute_route(dsm_routing& r);
// Route gain for a change of channel C: nothing unless C is R's source.
void compute_route_for(dsm_routing& r, dsm_channel& c);
// Every routing of the mixer whose source is C.
void compute_channel_routes(dsm_channel& c);

// Level readouts from the last filtered meter block.
level_retval route_level(const dsm_routing& r);
level_retval signal_level(const dsm_signal& s);
level_retval sum_level(const dsm_sum& u);

}  // namespace dsm2
