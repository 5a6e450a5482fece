// The engine's DSP-memory writer over the core-interface library. One per
// instance: once detached (the instance was released) it passes nothing on,
// so an export that finishes after its card's removal or rebuild writes
// nothing more through the card's handle.
//
// A release of an instance whose card stays (a rebuild on a clock-mode
// change or the card's return) detaches with a wait for the calls under
// way, so that no word of the old instance lands after the new one is
// built. A removal does not wait: the card's removal may wait for such a
// call's request in the driver while the engine handles the removal event,
// and the library refuses the old handle once the card is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    // Later calls pass nothing on; with wait_for_calls, returns once the
    // calls under way have returned.
    void detach(bool wait_for_calls);
    bool detached() const;

private:
    bool enter();
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    unsigned calls_ = 0;
    bool detached_ = false;
};

}  // namespace dsm2
