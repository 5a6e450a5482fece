#include "support/tray_cards.h"

#include "simcard/card.h"
#include "testmachine/machine.h"

namespace cptest {

long PlugFaultyCard(testmachine::Machine& m, unsigned slot, uint16_t model, CardFault fault) {
    simcard::CardConfig config = simcard::CardConfig::for_model(model);
    config.block_interrupts_dropped = fault == CardFault::no_block_interrupts;
    config.flash_without_image = fault == CardFault::no_flash_image;
    return m.plug(slot, config);
}

}  // namespace cptest

#include "kernel/pci.h"

namespace cptest {

long PullCard(unsigned slot) { return kernel::pci::surprise_unplug(slot); }

}  // namespace cptest
