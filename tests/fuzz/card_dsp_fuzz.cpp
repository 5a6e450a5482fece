// Any words in the card DSP's program area, then blocks of frames of any
// length through it: every output sample stays a 24-bit sample, the meter
// words keep their formats, and a second run of the same words and frames
// gives the same samples.
//
// Input: a byte that chooses the rate, then records of 6 bytes: a 16-bit
// word index into the program area (0x2800 .. 0x4FFC, wrapped) and the
// 32-bit word, little-endian; a record whose index has its top bit set
// runs a block of (word & 63) + 1 frames instead.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simdsp/card_dsp.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint32_t kProgramWords = (simdsp::meter_begin - simdsp::window_begin) / 4;
constexpr std::uint32_t kRates[4] = {44100, 48000, 96000, 8000};

std::vector<std::int32_t> run(const std::uint8_t* data, std::size_t size) {
    simdsp::card_dsp dsp(kRates[data[0] & 3]);
    std::vector<std::vector<std::int32_t>> in(simdsp::card_dsp::input_channels, std::vector<std::int32_t>(64));
    for (std::size_t c = 0; c < in.size(); ++c)
        for (std::size_t f = 0; f < 64; ++f)
            in[c][f] = static_cast<std::int32_t>(std::lround(std::sin(0.1 * double(c + 1) * double(f)) * 8388607.0));
    std::vector<const std::int32_t*> ins;
    for (auto& c : in) ins.push_back(c.data());
    std::vector<std::vector<std::int32_t>> out(simdsp::card_dsp::output_channels, std::vector<std::int32_t>(64));
    std::vector<std::int32_t*> outs;
    for (auto& c : out) outs.push_back(c.data());
    std::vector<std::int32_t> heard;
    std::uint32_t meters[simdsp::meter_words];
    for (std::size_t at = 1; at + 6 <= size; at += 6) {
        std::uint16_t index;
        std::uint32_t word;
        std::memcpy(&index, data + at, 2);
        std::memcpy(&word, data + at + 2, 4);
        if (!(index & 0x8000)) {
            check(dsp.write(simdsp::window_begin + 4 * (index % kProgramWords), &word, 1));
            continue;
        }
        const std::size_t frames = (word & 63) + 1;
        dsp.process(ins, outs, frames);
        for (const auto& c : out)
            for (std::size_t f = 0; f < frames; ++f) {
                check(c[f] >= -(1 << 23) && c[f] < (1 << 23));
                heard.push_back(c[f]);
            }
        if (dsp.take_meters(meters))
            for (std::uint32_t k = 64; k < simdsp::meter_words; ++k) check(meters[k] <= 0x3FFFFF);
    }
    return heard;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    check(run(data, size) == run(data, size));
    return 0;
}
