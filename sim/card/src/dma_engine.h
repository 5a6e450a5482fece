// The card model's DMA engine state (Card::DmaEngine): the layout of the
// card's DMA by model, the block position, the input signals, the output
// captures and sink. Guarded by the card's lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "simcard/card.h"
#include "simcard/dsp_wiring.h"
#include "simdsp/card_dsp.h"

namespace simcard {

struct Card::DmaEngine {
    explicit DmaEngine(uint16_t device_id);

    // The model's DMA hardware.
    unsigned channels = 64;        // both directions
    bool multi_slice = false;      // one buffer per slice, 64-bit addresses
    bool low_slice_table = false;  // the slice table at 512/768, not 8192/8448
    uint32_t enable_in = 2, enable_out = 3;  // first enable word of each direction

    // Running state.
    bool running = false;
    bool not_ready_held = false;
    bool drop_blocks = false;
    uint32_t position = 0;  // frame of the next block within the buffer
    uint64_t frames = 0;    // moved since the card was made
    // Moved since the DMA started, counted on from the master's count by a
    // synchronous start: the next block's position is this modulo the
    // buffer length. A sync-bus master publishes it as its block phase.
    uint64_t stream_frames = 0;
    uint64_t grid_frame = 0;  // the next block's frame on the clock's grid
    double rate = 0;
    int64_t epoch_ns = 0;

    std::vector<InputSignal> signals;  // per input; beyond: the last, or silence

    struct Capture {
        uint64_t first = 0;  // frame of samples[0]
        std::vector<int32_t> samples;
    };
    std::map<unsigned, Capture> captures;
    OutputSink sink;

    // Per output pair (slots 2k and 2k+1): a tag of the words it played at
    // each block place of the buffer on the last pass (0: none since the
    // start), and the blocks that played the same words again, not silence
    // (audio no refill reached: an underrun, a client late for its half).
    std::vector<uint64_t> played_tags;  // pairs x places
    uint32_t tagged_length = 0;
    std::vector<uint64_t> replayed;
    std::vector<uint64_t> pair_tag;  // block scratch: FNV-1a over the pair's samples
    std::vector<uint8_t> pair_sound;  // ... and whether any is not silence

    // Block scratch (channel-major), kept to avoid allocation per block.
    std::vector<int32_t> play, converters, outputs, record;
    std::vector<uint32_t> words;

    // The DSP between the pre-DSP stage and the converters and input slots,
    // on models that have one: its inputs are the pre-DSP stage's record
    // (converter channels) and outputs (playback channels), its outputs the
    // converters' and the input slots' blocks. Unwired converter outputs
    // stay silent. The channel pointers into the blocks are fixed.
    std::unique_ptr<simdsp::card_dsp> dsp;
    std::vector<int32_t> dsp_outputs, dsp_record;
    std::array<const int32_t*, simdsp::card_dsp::input_channels> dsp_in{};
    std::array<int32_t*, simdsp::card_dsp::output_channels> dsp_out{};
    double dsp_rate = 0;
};

}  // namespace simcard
