#pragma once

#include <cstdint>
#include <span>

namespace win32::keyboard {

struct KeyRow {
    uint16_t scan;   // 0xE0xx: extended
    uint8_t vk;      // German layout
    uint8_t vk_us;   // US English layout, 0: as vk
    const char* de;  // UTF-8
    const char* us;
};

std::span<const KeyRow> rows();

}  // namespace win32::keyboard
