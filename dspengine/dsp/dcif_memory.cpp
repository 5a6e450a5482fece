#include "dsp/dcif_memory.h"

#include <mutex>

#include "coreif/dcif.h"

namespace dsm2 {

std::int32_t dcif_memory::read_dsp_mem(card_handle card, std::uint32_t reserved, std::uint32_t address,
                                       std::uint32_t* destination, std::uint32_t count) {
    std::shared_lock hold(mutex_);
    if (detached_) return detached_result;
    return dcif_ReadDspMem(static_cast<DCIF_HCARD>(card), reserved, address, destination, count);
}

std::int32_t dcif_memory::write_dsp_mem(card_handle card, std::uint32_t reserved, const std::uint32_t* source,
                                        std::uint32_t address, std::uint32_t count) {
    std::shared_lock hold(mutex_);
    if (detached_) return detached_result;
    return dcif_WriteDspMem(static_cast<DCIF_HCARD>(card), reserved, source, address, count);
}

void dcif_memory::detach() {
    std::unique_lock hold(mutex_);
    detached_ = true;
}

}  // namespace dsm2
