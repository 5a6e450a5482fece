// The card model's inputs and outputs for a host test: kept apart in a
// file of its own, since the model's headers and Win32's do not meet in
// one translation unit.
#pragma once

#include <cstdint>
#include <vector>

namespace simcard {
class Card;
}

namespace cardprobe {

void set_ramp_inputs(simcard::Card& card);
// A ramp input's sample (24 bits, signed) at a frame.
int32_t ramp_sample(unsigned input, uint64_t frame);
uint64_t output_mark(simcard::Card& card, unsigned channel);
std::vector<int32_t> output_since(const simcard::Card& card, unsigned channel, uint64_t mark);

}  // namespace cardprobe
