// Couplings of controls: links (two controls of one type take the same
// value), VCA groups (volume controls move by the same dB from where they
// joined), and the channel and routing links built from both.
#pragma once

#include <cstdint>
#include <span>

#include "common/dsm2_types.h"

namespace dsm2 {

class dsm_control;
class dsm_channel;
class dsm_sum;
class dsm_routing;

// The fixed sets of types the element links couple.
bool is_channel_link_type(TCONTROL_TYPE t);
bool is_routing_link_type(TCONTROL_TYPE t);
bool is_vca_type(TCONTROL_TYPE t);

// False when `second` is missing or of another type; else links both ways
// and fully sets `second` to `first`'s value.
bool link_controls(dsm_control& first, dsm_control* second);
// Removes b from a's linked set.
void unlink_controls(dsm_control& a, dsm_control& b);
// False unless both are VCA types; joins them into one group.
bool vca_link(dsm_control& first, dsm_control& second);
void vca_leave(dsm_control& c);
// The last step of a full set of a volume control in a group.
void vca_propagate(dsm_control& x, float requested);

void link_channels(dsm_channel& a, dsm_channel& b, dsm_sum& left, dsm_sum& right);
void unlink_channels(dsm_channel& a, dsm_channel& b, dsm_sum& left, dsm_sum& right);
void link_routings(dsm_routing& first, dsm_routing& second);
void unlink_routings(dsm_routing& first, dsm_routing& second);

}  // namespace dsm2
