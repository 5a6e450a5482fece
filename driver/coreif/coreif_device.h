// The handler of a card's core-interface handles (the card FDO's private
// header's handler).
#pragma once

#include "core/driver_global.h"

NTSTATUS CoreIfDeviceControl(DEVICE_PRIVATE_HEADER* header, PIRP irp, PIO_STACK_LOCATION stack);

// The removal's wait for the unlocked requests still running on the card
// (called once the header's instance is cleared).
void WaitCoreIfUsers(DEVICE_PRIVATE_HEADER* header);
