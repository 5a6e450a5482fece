// What a card plays, recorded to a WAV file (24-bit PCM) through the
// card's output sink: outputs 0 .. channels-1, at the card's rate when the
// first block arrives (a later rate change keeps the file's rate). The file
// is complete once the recorder goes: with the card, or when the sink is
// replaced.
//
// The file holds the blocks the card's DMA moved, one after another from
// its first block on (the DMA's stops leave no gap in the file). Where
// they lie on the card's sample-clock grid (Card::GridPlace) follows the
// data in a chunk "grid": per segment (a run of blocks that follow each
// other on one grid; a DMA start or a new grid begins the next) 32 bytes,
// u64 the segment's first frame in the file, u64 its grid frame, i64 the
// grid's epoch (machine uptime, ns) and f64 its rate in Hz, little-endian.
// Frame i of a segment lies at grid frame (grid frame + i - first frame);
// recordings of cards on one sync bus share the grid, so two of them line
// up frame for frame where their segments name one epoch and rate.
//
//   simcard::record_outputs(*card, "out.wav", 2);   // throws when it cannot be written
#pragma once

#include <string>

#include "simcard/card.h"

namespace simcard {

// Throws std::runtime_error naming the file when it cannot be created.
void record_outputs(Card& card, const std::string& path, unsigned channels);

}  // namespace simcard
