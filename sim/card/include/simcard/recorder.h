// What a card plays, recorded to a WAV file (24-bit PCM) through the
// card's output sink: outputs 0 .. channels-1, at the card's rate when the
// first block arrives (a later rate change keeps the file's rate). The file
// is complete once the recorder goes: with the card, or when the sink is
// replaced.
//
//   simcard::record_outputs(*card, "out.wav", 2);   // throws when it cannot be written
#pragma once

#include <string>

#include "simcard/card.h"

namespace simcard {

// Throws std::runtime_error naming the file when it cannot be created.
void record_outputs(Card& card, const std::string& path, unsigned channels);

}  // namespace simcard
