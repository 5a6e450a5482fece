// CRC-32 (reflected polynomial 0xEDB88320) as the firmware files carry it.
#pragma once

#include <cstdint>

// One table step per byte over Count bytes, on the raw register: preset
// and final complement are the caller's. Count is 16 bits wide; a count of
// 0 processes nothing.
uint32_t UpdateCrc32(uint32_t Crc, const void* Data, uint16_t Count);
