#include "dsp/dcif_memory.h"

#include "coreif/dcif.h"

namespace dsm2 {

bool dcif_memory::enter() {
    std::lock_guard hold(mutex_);
    if (detached_) return false;
    ++calls_;
    return true;
}

void dcif_memory::leave() {
    std::lock_guard hold(mutex_);
    if (--calls_ == 0) idle_.notify_all();
}

void dcif_memory::detach(bool wait_for_calls) {
    std::unique_lock hold(mutex_);
    detached_ = true;
    if (wait_for_calls) idle_.wait(hold, [&] { return calls_ == 0; });
}

bool dcif_memory::detached() const {
    std::lock_guard hold(mutex_);
    return detached_;
}

std::int32_t dcif_memory::read_dsp_mem(card_handle card, std::uint32_t reserved, std::uint32_t address,
                                       std::uint32_t* destination, std::uint32_t count) {
    if (!enter()) return detached_result;
    const std::int32_t r = dcif_ReadDspMem(static_cast<DCIF_HCARD>(card), reserved, address, destination, count);
    leave();
    return r;
}

std::int32_t dcif_memory::write_dsp_mem(card_handle card, std::uint32_t reserved, const std::uint32_t* source,
                                        std::uint32_t address, std::uint32_t count) {
    if (!enter()) return detached_result;
    const std::int32_t r = dcif_WriteDspMem(static_cast<DCIF_HCARD>(card), reserved, source, address, count);
    leave();
    return r;
}

}  // namespace dsm2
