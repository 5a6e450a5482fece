// Where the DSP program keeps its words (byte addresses).
#pragma once

#include <cstdint>

namespace dsm2::dsp_address {

inline constexpr std::uint32_t mixer_command = 0x2800;  // + 4 * position
inline constexpr std::uint32_t mixer_area_end = 0x3800;  // 1024 words
inline constexpr std::uint32_t iir_minus_a1 = 0x3800;  // + 8 * slot
inline constexpr std::uint32_t iir_minus_a2 = 0x3804;
inline constexpr std::uint32_t iir_b1 = 0x4000;
inline constexpr std::uint32_t iir_b2 = 0x4004;
inline constexpr std::uint32_t iir_control = 0x4800;
inline constexpr std::uint32_t iir_b0 = 0x4804;
inline constexpr std::uint32_t level_block = 0x5000;  // read only
inline constexpr std::uint32_t level_words = 96;
inline constexpr std::uint32_t state_block = 0x5400;
inline constexpr std::uint32_t state_words = 64;

inline constexpr std::uint32_t slot_stride = 8;
inline constexpr std::uint32_t command_stride = 4;

}  // namespace dsm2::dsp_address
