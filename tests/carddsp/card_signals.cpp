/*
 * Thin forwarding layer to the card model that keeps no state; take a mark before the stimulus,
 * then pass it with the same channel to output_since.
 */
#include "card_signals.h"

#include "simcard/card.h"

namespace cardsignals {

using Signal = simcard::Card::InputSignal;

void set_inputs(simcard::Card& card, const std::vector<double>& hz) {
    std::vector<Signal> s;
    for (double f : hz) s.push_back(f > 0 ? Signal{Signal::sine, f} : Signal{});
    // The last entry stands for all further inputs, so {1000, 0, 3000} gives sine, silence, sine,
    // then silence onwards.
    s.push_back(Signal{});
    card.set_input_signals(s);
}

void set_ramp_inputs(simcard::Card& card) { card.set_input_signals({{Signal::ramp}}); }

int32_t ramp_sample(unsigned input, uint64_t frame) { return simcard::Card::ramp_sample(input, frame); }

// 8388607 is 2^23 - 1, the largest 24-bit sample, giving 4194303.5.
double sine_amplitude() { return 0.5 * 8388607.0; }

uint64_t output_mark(simcard::Card& card, unsigned channel) { return card.output_mark(channel); }

std::vector<int32_t> output_since(const simcard::Card& card, unsigned channel, uint64_t mark) {
    return card.output_since(channel, mark);
}

uint64_t dma_frames(const simcard::Card& card) { return card.dma_frames(); }

}  // namespace cardsignals
