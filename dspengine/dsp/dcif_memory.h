// The engine's DSP-memory writer over the core-interface library. One per
// instance: once detached (the instance was released) it passes nothing on,
// so an export that finishes after its card's removal or rebuild writes
// nothing more through the card's handle. Detaching does not wait for a
// call already under way: the card's removal may wait for that call's
// request in the driver while the engine handles the removal event. Such a
// call reaches the library with the old handle, which it refuses once the
// card is gone.
#pragma once

#include <atomic>

#include "dsp/dsp_memory.h"

namespace dsm2 {

class dcif_memory final : public dsp_memory {
public:
    // The library's parameter error, returned once detached.
    static constexpr std::int32_t detached_result = 3;

    std::int32_t read_dsp_mem(card_handle card, std::uint32_t reserved, std::uint32_t address,
                              std::uint32_t* destination, std::uint32_t count) override;
    std::int32_t write_dsp_mem(card_handle card, std::uint32_t reserved, const std::uint32_t* source,
                               std::uint32_t address, std::uint32_t count) override;
    void detach() { detached_.store(true, std::memory_order_release); }
    bool detached() const { return detached_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> detached_{false};
};

}  // namespace dsm2
