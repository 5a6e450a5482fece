// The fixed wiring of a card model around its DSP. The DSP has 64 input
// and 64 output channels: inputs 0..23 the card's physical inputs, 24..31
// the TDM bus, 32..63 the host's playback channels 1..32; outputs 0..31
// the host's recording channels 1..32, 32..55 the physical outputs, 56..63
// the TDM bus. The card's converters sit on DMA channels in the order of
// its I/O blocks (analogue, AES3, TDM); the wiring says which DSP channel
// each converter channel feeds or takes.
#pragma once

#include <array>
#include <cstdint>

namespace simcard {

struct DspWiring {
    static constexpr int kNone = -1;
    static constexpr unsigned kPlaybackBase = 32;  // DSP input of playback channel 0
    static constexpr unsigned kChannels = 32;      // converter channels per direction
    bool present = false;  // the model has a DSP
    // Per converter channel (its DMA channel): the DSP input it feeds and
    // the DSP output it plays, or kNone.
    std::array<int8_t, kChannels> input{};
    std::array<int8_t, kChannels> output{};
};

// The model's wiring by PCI device id (present false: no DSP).
DspWiring dsp_wiring(uint16_t device_id);

}  // namespace simcard
