// Words written while audio runs: every block is processed by one program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "simdsp/card_dsp.h"

namespace {

TEST(card_dsp_mt, a_block_never_mixes_two_programs) {
    simdsp::card_dsp dsp;
    const std::uint32_t setup[][2] = {
        {0x4800, 0x70000000u}, {0x4804, 0x08000000u},  // head at slot 0 on input 0, b0 = 1, mixer output 0
    };
    for (const auto& w : setup) ASSERT_TRUE(dsp.write(w[0], &w[1], 1));
    const std::uint32_t gains[2] = {0x00012000u, 0x00011000u};  // route to output 0 at 1.0 or 0.5
    const std::uint32_t route = 0x2800 + 4 * 1023;
    ASSERT_TRUE(dsp.write(route, &gains[0], 1));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) dsp.write(route, &gains[i & 1], 1);
    });
    constexpr std::size_t frames = 64;
    const std::vector<std::int32_t> in(frames, 1 << 20);
    std::vector<std::int32_t> out(frames);
    const std::int32_t* ip[1] = {in.data()};
    std::int32_t* op[1] = {out.data()};
    for (int block = 0; block < 2000; ++block) {
        dsp.process(ip, op, frames);
        for (std::size_t f = 1; f < frames; ++f) ASSERT_EQ(out[f], out[0]) << "block " << block;
        ASSERT_TRUE(out[0] == 1 << 20 || out[0] == 1 << 19);
    }
    done = true;
    writer.join();
}

}  // namespace
