// Hooks of the bus, PnP and interrupt pieces into the machine's boot and shutdown.
#pragma once

#include "kernel/io.h"

namespace kernel {

// Boot: the PnP manager, the device spaces and the interrupt processor start afresh.
void bus_boot();
// Shutdown (after the I/O manager's): the interrupt processor stops and
// every bus, PnP and device-space record is forgotten.
void bus_shutdown();
// The PCI bus forgets its slots without touching device objects.
void pci_forget();
// After a REMOVE_DEVICE came back up the stack: the bus deletes the device
// object of a card that was taken out (its drivers have detached by now).
void pci_device_removed(PDEVICE_OBJECT pdo);

}  // namespace kernel
