// The card model's word-clock input for a host test (apart from Win32's
// headers, like card_probe.h).
#pragma once

#include <cstdint>

namespace simcard {
class Card;
}

namespace cardclock {

// A word clock of the rate at the card's word-clock input (replacing the
// one there).
void attach_word_clock(simcard::Card& card, uint32_t rate_hz);
// The rate the card's converters run at now.
double converter_rate(const simcard::Card& card);

}  // namespace cardclock
