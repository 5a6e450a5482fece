#include "controlpanel/crc32.h"

#include <zlib.h>

// zlib's crc32() works on the conditioned value (complemented in and out);
// complementing around it gives the raw register step.
uint32_t UpdateCrc32(uint32_t Crc, const void* Data, uint16_t Count) {
    if (Count == 0) return Crc;
    return ~static_cast<uint32_t>(crc32(~Crc & 0xFFFFFFFFu, static_cast<const Bytef*>(Data), Count));
}
