// The I/O channel map of each card model: the mixer's inputs (source rows)
// and outputs (destination rows) in table order, and the default sum names.
//
// DSP sources: 0..23 physical inputs, 24..31 TDM bus channels 1..8, 32..63
// the host's playback channels. DSP destinations: 0..31 the host's recording
// channels, 32..55 physical outputs, 56..63 TDM bus channels 1..8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/dsm2_types.h"

namespace dsm2 {

struct io_source_row {
    std::string name;
    TDSM2_INPUT_TYPE kind;
    std::uint32_t channel;
};

struct io_destination_row {
    std::string name;
    TDSM2_OUTPUT_TYPE kind;
    std::uint32_t channel;
    std::uint32_t default_source;  // row of the source that feeds it by default
};

struct io_map {
    char letter;  // 'A' .. 'K'
    std::span<const io_source_row> sources;
    std::span<const io_destination_row> destinations;
    std::uint32_t rows() const { return static_cast<std::uint32_t>(sources.size()); }
};

// A product code as the device record carries it: four ASCII hex characters,
// the first in the most significant byte.
constexpr std::uint32_t product_code(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

// HwFlags bit: the card has the TDM bus.
inline constexpr std::uint32_t hwf_tdm = 0x800;

// The map of a model; nullptr for a product code without one.
const io_map* find_io_map(std::uint32_t product_code, std::uint32_t hw_flags, std::uint32_t dsp_type);

// "SUM 1" .. "SUM 32".
std::span<const std::string> default_sum_names();

}  // namespace dsm2
