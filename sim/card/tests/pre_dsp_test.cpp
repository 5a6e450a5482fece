// The pre-DSP stage against the rule sample x min(level, unity) / unity
// (truncated towards zero), for every kind of table word: unity, silence,
// levels between, levels above unity, routed inputs, a route out of range,
// channels beyond the table and no table at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "simcard/pre_dsp.h"

namespace {

constexpr unsigned kChannels = 6;
constexpr unsigned kFrames = 16;
constexpr uint32_t kRoute = 0x80000000u;

int32_t expected_scale(int32_t sample, uint32_t word) {
    uint32_t level = word & 0xFFFF;
    if (level > 0x8000) level = 0x8000;
    return static_cast<int32_t>(int64_t{sample} * level / 0x8000);
}

// Full-scale 24-bit samples of both signs, distinct per channel and frame.
int32_t sample(unsigned channel, unsigned frame, int32_t seed) {
    const int32_t v = static_cast<int32_t>((frame * 523297u + channel * 7919u + uint32_t(seed)) % 16777216u) - 8388608;
    return frame == 0 ? -8388608 : frame == 1 ? 8388607 : v;
}

TEST(PreDsp, EveryTableWordScalesAndRoutesByTheRule) {
    struct Case {
        const char* label;
        std::vector<uint32_t> table;  // outputs' words, then inputs' gains
    };
    const std::vector<Case> cases = {
        {"unity", {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
        {"silence", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"levels between and above unity",
         {0x4000, 0x0001, 0x7FFF, 0xFFFF, 0x9000, 0x1234, 0x2000, 0x8001, 0x0003, 0x6000, 0xFFFF, 0x0100}},
        {"routed inputs after their gains",
         {kRoute | (2u << 16) | 0x8000, kRoute | (0u << 16) | 0x3000, kRoute | (5u << 16) | 0, 0x8000,
          kRoute | (1u << 16) | 0x8000, 0x5000, 0x8000, 0x2000, 0x0000, 0x8000, 0x4000, 0x7000}},
        {"a route beyond the channels", {kRoute | (6u << 16) | 0x8000, kRoute | (0x7Fu << 16) | 0x8000, 0x8000, 0x8000,
                                         0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
        {"a table for fewer channels", {0x4000, kRoute | (3u << 16) | 0x8000, 0x2000, 0x6000}},
        {"no table", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int32_t> played(kChannels * kFrames), converters(kChannels * kFrames);
        for (unsigned ch = 0; ch < kChannels; ++ch)
            for (unsigned f = 0; f < kFrames; ++f) {
                played[ch * kFrames + f] = sample(ch, f, 11);
                converters[ch * kFrames + f] = sample(ch, f, 977);
            }
        std::vector<int32_t> outputs(kChannels * kFrames, 0x55), record(kChannels * kFrames, 0x55);
        simcard::PreDspBlock b;
        b.table = c.table.empty() ? nullptr : c.table.data();
        b.table_words = static_cast<unsigned>(c.table.size());
        b.channels = kChannels;
        b.frames = kFrames;
        b.played = played.data();
        b.converters = converters.data();
        b.outputs = outputs.data();
        b.record = record.data();
        simcard::pre_dsp(b);

        const unsigned half = static_cast<unsigned>(c.table.size() / 2);
        const unsigned mixed = std::min(kChannels, half);
        std::vector<int32_t> want_record(converters), want_outputs(played);
        for (unsigned in = 0; in < mixed; ++in)
            for (unsigned f = 0; f < kFrames; ++f)
                want_record[in * kFrames + f] = expected_scale(converters[in * kFrames + f], c.table[half + in]);
        for (unsigned out = 0; out < mixed; ++out) {
            const uint32_t word = c.table[out];
            const unsigned routed = (word >> 16) & 0x7F;
            for (unsigned f = 0; f < kFrames; ++f) {
                int32_t& o = want_outputs[out * kFrames + f];
                if (!(word & kRoute))
                    o = expected_scale(played[out * kFrames + f], word);
                else if (routed >= kChannels)
                    o = 0;
                else
                    o = expected_scale(want_record[routed * kFrames + f], word);
            }
        }
        EXPECT_EQ(record, want_record);
        EXPECT_EQ(outputs, want_outputs);
    }
}

}  // namespace
