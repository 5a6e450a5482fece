#include "card_clock.h"

#include "simcard/card.h"

namespace cardclock {

void attach_word_clock(simcard::Card& card, uint32_t rate_hz) {
    card.attach_clock(simcard::ClockInput::word, simcard::ClockSignal{rate_hz, 0});
}

double converter_rate(const simcard::Card& card) { return card.sample_clock().rate_hz; }

}  // namespace cardclock
