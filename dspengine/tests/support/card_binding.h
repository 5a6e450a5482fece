// Binds the engine's DSP-memory writer to the card's DSP model, in place of
// the core-interface library. Optionally records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/dsp_memory.h"
#include "simdsp/card_dsp.h"

namespace dsm2::testing {

class card_binding final : public dsp_memory {
public:
    struct call {
        bool write;
        std::uint32_t address;
        std::uint32_t count;
        std::uint32_t first_word;
    };

    explicit card_binding(simdsp::card_dsp& dsp) : dsp_(dsp) {}

    std::int32_t read_dsp_mem(card_handle, std::uint32_t, std::uint32_t address, std::uint32_t* destination,
                              std::uint32_t count) override {
        calls.push_back({false, address, count, 0});
        return dsp_.read(address, destination, count) ? 0 : 3;
    }
    std::int32_t write_dsp_mem(card_handle, std::uint32_t, const std::uint32_t* source, std::uint32_t address,
                               std::uint32_t count) override {
        calls.push_back({true, address, count, count ? source[0] : 0});
        if (on_write)
            for (std::uint32_t i = 0; i < count; ++i) on_write(address + 4 * i, source[i]);
        return dsp_.write(address, source, count) ? 0 : 3;
    }

    std::vector<call> calls;
    // Called for every word written, when set.
    std::function<void(std::uint32_t address, std::uint32_t word)> on_write;

private:
    simdsp::card_dsp& dsp_;
};

// Reads one word of the card's DSP memory.
inline std::uint32_t peek(const simdsp::card_dsp& dsp, std::uint32_t address) {
    std::uint32_t w = 0;
    dsp.read(address, &w, 1);
    return w;
}

}  // namespace dsm2::testing
