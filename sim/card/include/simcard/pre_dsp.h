// The card's pre-DSP stage: per block, between the DMA words and the
// converters. It sees the card's DSP table (window 0 from 0x5400: the
// output channels' words first, then the input channels') and turns what
// the host played into what the output converters get, and what the
// input converters gave into what the host records.
#pragma once

#include <cstdint>

namespace simcard {

struct PreDspBlock {
    const uint32_t* table = nullptr;  // DSP table words
    unsigned table_words = 0;
    unsigned channels = 0;  // per direction
    unsigned frames = 0;
    // Channel-major (channels x frames), 24-bit signed samples.
    const int32_t* played = nullptr;      // the output slots' DMA words
    const int32_t* converters = nullptr;  // the input converters
    int32_t* outputs = nullptr;           // to the output converters
    int32_t* record = nullptr;            // to the input slots
};

// Inputs scaled by their gains into what the host records; outputs from
// their own played data or a routed input, scaled by their volumes.
void pre_dsp(const PreDspBlock& block);

}  // namespace simcard
