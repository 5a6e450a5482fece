// The pre-DSP stage as the card's DSP table sets it: each input channel
// scaled by its gain (entry half + input), each output channel taking its
// own played data or, with its route bit, a routed input (after that
// input's gain), scaled by its volume. Gains and volumes are 0 .. 0x8000
// with 0x8000 unity; channels beyond the table pass unchanged.
#include "simcard/pre_dsp.h"

#include <algorithm>
#include <cstring>

namespace simcard {

namespace {

constexpr uint32_t kLevelBits = 0xFFFF;
constexpr uint32_t kUnity = 0x8000;
constexpr uint32_t kRouteActive = 0x80000000u;

int32_t Scale(int32_t sample, uint32_t level) {
    level = std::min(level & kLevelBits, kUnity);
    return static_cast<int32_t>(int64_t{sample} * level / int64_t{kUnity});
}

}  // namespace

void pre_dsp(const PreDspBlock& b) {
    const size_t bytes = size_t(b.channels) * b.frames * sizeof(int32_t);
    std::memcpy(b.outputs, b.played, bytes);
    std::memcpy(b.record, b.converters, bytes);
    if (!b.table || b.table_words < 2) return;
    const unsigned half = b.table_words / 2;
    const unsigned mixed = std::min(b.channels, half);
    for (unsigned in = 0; in < mixed; ++in) {
        const uint32_t gain = b.table[half + in];
        int32_t* r = b.record + size_t(in) * b.frames;
        const int32_t* c = b.converters + size_t(in) * b.frames;
        for (unsigned f = 0; f < b.frames; ++f) r[f] = Scale(c[f], gain);
    }
    for (unsigned out = 0; out < mixed; ++out) {
        const uint32_t word = b.table[out];
        const int32_t* source = b.played + size_t(out) * b.frames;
        if (word & kRouteActive) {
            const unsigned routed = (word >> 16) & 0x7F;
            if (routed >= b.channels) {
                std::fill(b.outputs + size_t(out) * b.frames, b.outputs + size_t(out + 1) * b.frames, 0);
                continue;
            }
            source = b.record + size_t(routed) * b.frames;
        }
        int32_t* o = b.outputs + size_t(out) * b.frames;
        for (unsigned f = 0; f < b.frames; ++f) o[f] = Scale(source[f], word);
    }
}

}  // namespace simcard
