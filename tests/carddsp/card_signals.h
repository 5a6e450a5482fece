// The card model's inputs and outputs for the DSP path tests, in a file of
// their own: the model's headers and Win32's do not meet in one
// translation unit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace simcard {
class Card;
}

namespace cardsignals {

// Input k carries a sine of hz[k] (0: silence) at half of full scale;
// inputs beyond the list are silent.
void set_inputs(simcard::Card& card, const std::vector<double>& hz);
// Every input a ramp (Card::ramp_sample).
void set_ramp_inputs(simcard::Card& card);
int32_t ramp_sample(unsigned input, uint64_t frame);
// Half of full scale, the amplitude of a sine input.
double sine_amplitude();
uint64_t output_mark(simcard::Card& card, unsigned channel);
std::vector<int32_t> output_since(const simcard::Card& card, unsigned channel, uint64_t mark);
uint64_t dma_frames(const simcard::Card& card);

}  // namespace cardsignals
