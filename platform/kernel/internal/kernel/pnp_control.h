// Test controls of the Plug and Play manager (no driver includes this).
//
//   kernel::pnp::defer_starts(true);   // arrivals stop after AddDevice (state added)
//   kernel::pci::plug(0, card);
//   auto raw = kernel::pnp::assigned_resources(pdo, false);
//   kernel::pnp::start_device(pdo);    // START_DEVICE now (REMOVE_DEVICE if it fails)
#pragma once

#include <vector>

#include "kernel/pnp.h"

namespace kernel::pnp {

// Arrivals from now on get AddDevice only; a boot (reset) ends it. A held
// node counts as running for an eject (QUERY_REMOVE first) and a surprise
// removal: its test may have started the card by hand.
void defer_starts(bool on);
// START_DEVICE for a node held after AddDevice.
NTSTATUS start_device(PDEVICE_OBJECT pdo);
// The whole resource list START_DEVICE carries for the node (raw or translated).
std::vector<UCHAR> assigned_resources(PDEVICE_OBJECT pdo, bool translated);

}  // namespace kernel::pnp
