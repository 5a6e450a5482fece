// The card's converter clock.
#include "simcard/card.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {

Card::SampleClock Card::sample_clock() const {
    std::lock_guard g(lock_);
    return sample_clock_locked();
}

// The internal oscillator: the rate register holds rate x 2^32 / 5 MHz.
Card::SampleClock Card::sample_clock_locked() const {
    const uint32_t word = __atomic_load_n(&window0_[zx8reg::kInternalRate], __ATOMIC_RELAXED);
    return SampleClock{static_cast<double>(word) * 5'000'000.0 / 4294967296.0, 0};
}

}  // namespace simcard
