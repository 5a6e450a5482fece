// Client values into the mixer model: each record picks a control of a
// standard mixer (or a link operation) and carries a raw 32-byte value, as a
// client passes it. Refusals are expected; crashes, reads out of bounds,
// gains the command cannot hold and a level readout that is not a number
// are not. The card's DSP then runs the words.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/dsm_links.h"
#include "support/mixer_fixture.h"

using namespace dsm2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testing::test_card card("8110", 2, 48000, 0x9016);
    dsm_mixer& m = *card.mixer;
    testing::build_standard(m);
    std::vector<dsm_control*> controls;
    for (const auto& c : m.channels()) {
        for (const auto& x : c->controls()) controls.push_back(x.get());
        for (const auto& f : c->filters())
            for (const auto& x : f->controls()) controls.push_back(x.get());
    }
    for (const auto& u : m.sums()) {
        for (const auto& x : u->controls()) controls.push_back(x.get());
        for (const auto& s : u->signals())
            for (const auto& x : s->controls()) controls.push_back(x.get());
    }
    for (const auto& r : m.routings())
        for (const auto& x : r->controls()) controls.push_back(x.get());

    constexpr size_t record = 3 + sizeof(TVALUE);
    for (size_t at = 0; at + record <= size; at += record) {
        const uint8_t op = data[at];
        const size_t pick = (size_t(data[at + 1]) << 8 | data[at + 2]) % controls.size();
        TVALUE v;
        std::memcpy(&v, data + at + 3, sizeof v);
        dsm_control& c = *controls[pick];
        try {
            switch (op % 8) {
            case 0: link_controls(c, controls[v.Uid % controls.size()]); break;
            case 1: vca_link(c, *controls[v.Uid % controls.size()]); break;
            case 2: vca_leave(c); break;
            case 3: m.set_sample_rate(v.Uid % 200000); break;
            case 4: {
                const TVALUE got = c.get_value();
                if (c.kind() == value_kind::level && std::isnan(got.Ulevel.level_dB)) __builtin_trap();
                break;
            }
            default: c.full_set(v); break;
            }
        } catch (const dsp_error&) {
        }
        for (std::uint32_t i = 0; i < m.mix().command_count(); ++i) {
            const auto& code = m.mix().command(i);
            if (code.gain() > 0x7FFF) __builtin_trap();
        }
    }
    m.mix().update_levels();
    std::vector<std::int32_t> tone(64, 1 << 20), out(64);
    std::vector<const std::int32_t*> in(64, tone.data());
    std::vector<std::int32_t*> outs(64, out.data());
    card.dsp.process(in, outs, 64);
    return 0;
}
