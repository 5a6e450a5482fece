#include "simcard/dsp_wiring.h"

#include <initializer_list>

namespace simcard {
namespace {

// A run of converter channels: from DMA channel `first`, `count` channels
// on DSP input `in` and DSP output `out` onward.
struct Run {
    unsigned first, count, in, out;
};

DspWiring wired(std::initializer_list<Run> runs) {
    DspWiring w;
    w.present = true;
    w.input.fill(DspWiring::kNone);
    w.output.fill(DspWiring::kNone);
    for (const Run& r : runs)
        for (unsigned i = 0; i < r.count; ++i) {
            w.input[r.first + i] = static_cast<int8_t>(r.in + i);
            w.output[r.first + i] = static_cast<int8_t>(r.out + i);
        }
    return w;
}

}  // namespace

DspWiring dsp_wiring(uint16_t device_id) {
    switch (device_id) {
    case 0x4980:
    case 0x4981:
    case 0x4982:  // 8 analogue, TDM
        return wired({{0, 8, 0, 32}, {8, 8, 24, 56}});
    case 0x4780:
    case 0x4782:  // 8 analogue, 4 AES3 ports, TDM
        return wired({{0, 8, 0, 32}, {8, 8, 8, 40}, {16, 8, 24, 56}});
    case 0x8320:  // 2 analogue on DSP channels 2 and 3, one AES3 port on 0 and 1, TDM
        return wired({{0, 2, 2, 34}, {2, 2, 0, 32}, {4, 8, 24, 56}});
    case 0x8110:  // one AES3 port (its block's DMA channels 2 and 3)
        return wired({{2, 2, 0, 32}});
    default:
        return {};
    }
}

}  // namespace simcard
