// The engine's only way into a card's DSP memory: the core-interface
// library's DSP-memory read and write, with their argument order. Addresses
// are byte addresses of 32-bit little-endian words; counts are in words.
#pragma once

#include <cstdint>

namespace dsm2 {

// The core-interface library's handle of a card; the engine only passes it on.
using card_handle = void*;

class dsp_memory {
public:
    virtual ~dsp_memory() = default;
    // Returns the core-interface result (0 success).
    virtual std::int32_t read_dsp_mem(card_handle card, std::uint32_t reserved, std::uint32_t address,
                                      std::uint32_t* destination, std::uint32_t count) = 0;
    virtual std::int32_t write_dsp_mem(card_handle card, std::uint32_t reserved, const std::uint32_t* source,
                                       std::uint32_t address, std::uint32_t count) = 0;
};

}  // namespace dsm2
