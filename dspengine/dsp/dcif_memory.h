// The engine's DSP-memory writer over the core-interface library. One per
// instance: once detached (the instance was released) it passes nothing on,
// so an export that finishes after its card's removal or rebuild writes
// nothing through the card's handle. Detaching waits for a call under way.
#pragma once

#include <shared_mutex>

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
    void detach();

private:
    std::shared_mutex mutex_;
    bool detached_ = false;
};

}  // namespace dsm2
