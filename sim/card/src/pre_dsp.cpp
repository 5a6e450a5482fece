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
    return static_cast<int32_t>(int64_t{sample} * level / int64_t{kUnity});
}

// One channel's frames scaled by a level word (unity and silence as copies).
void ScaleRun(int32_t* to, const int32_t* from, unsigned frames, uint32_t word) {
    const uint32_t level = std::min(word & kLevelBits, kUnity);
    if (level == kUnity) {
        std::memcpy(to, from, size_t(frames) * sizeof(int32_t));
    } else if (level == 0) {
        std::fill(to, to + frames, 0);
    } else {
        for (unsigned f = 0; f < frames; ++f) to[f] = Scale(from[f], level);
    }
}

}  // namespace

void pre_dsp(const PreDspBlock& b) {
    const size_t frames = b.frames;
    const unsigned half = b.table && b.table_words >= 2 ? b.table_words / 2 : 0;
    const unsigned mixed = std::min(b.channels, half);
    // Channels beyond the table pass unchanged.
    const size_t rest = size_t(b.channels - mixed) * frames * sizeof(int32_t);
    std::memcpy(b.record + mixed * frames, b.converters + mixed * frames, rest);
    std::memcpy(b.outputs + mixed * frames, b.played + mixed * frames, rest);
    for (unsigned in = 0; in < mixed; ++in)
        ScaleRun(b.record + in * frames, b.converters + in * frames, b.frames, b.table[half + in]);
    for (unsigned out = 0; out < mixed; ++out) {
        const uint32_t word = b.table[out];
        const int32_t* source = b.played + out * frames;
        int32_t* o = b.outputs + out * frames;
        if (word & kRouteActive) {
            const unsigned routed = (word >> 16) & 0x7F;
            if (routed >= b.channels) {
                std::fill(o, o + frames, 0);
                continue;
            }
            source = b.record + routed * frames;
        }
        ScaleRun(o, source, b.frames, word);
    }
}

}  // namespace simcard
