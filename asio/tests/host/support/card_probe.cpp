#include "card_probe.h"

#include "simcard/card.h"

namespace cardprobe {

void set_ramp_inputs(simcard::Card& card) { card.set_input_signals({{simcard::Card::InputSignal::ramp}}); }

int32_t ramp_sample(unsigned input, uint64_t frame) { return simcard::Card::ramp_sample(input, frame); }

uint64_t output_mark(simcard::Card& card, unsigned channel) { return card.output_mark(channel); }

std::vector<int32_t> output_since(const simcard::Card& card, unsigned channel, uint64_t mark) {
    return card.output_since(channel, mark);
}

}  // namespace cardprobe
