// Cards of the model with a fault from power-on, for a test that includes
// Win32's headers (the card model's include the kernel's).
#pragma once

#include <cstdint>

namespace testmachine {
class Machine;
}

namespace cptest {

enum class CardFault { no_block_interrupts, no_flash_image };

// The status of the card's arrival.
long PlugFaultyCard(testmachine::Machine& m, unsigned slot, uint16_t model, CardFault fault);
// The card pulled out (surprise removal); the bus's status.
long PullCard(unsigned slot);

}  // namespace cptest
