#include "dsp/dcif_memory.h"

#include "coreif/dcif.h"

namespace dsm2 {

std::int32_t dcif_memory::read_dsp_mem(card_handle card, std::uint32_t reserved, std::uint32_t address,
                                       std::uint32_t* destination, std::uint32_t count) {
    if (detached()) return detached_result;
    return dcif_ReadDspMem(static_cast<DCIF_HCARD>(card), reserved, address, destination, count);
}

std::int32_t dcif_memory::write_dsp_mem(card_handle card, std::uint32_t reserved, const std::uint32_t* source,
                                        std::uint32_t address, std::uint32_t count) {
    if (detached()) return detached_result;
    return dcif_WriteDspMem(static_cast<DCIF_HCARD>(card), reserved, source, address, count);
}

}  // namespace dsm2
