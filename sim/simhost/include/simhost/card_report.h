// The cards on the machine's PCI bus as simhost prints them.
#pragma once

#include <string>

#include "base/types.h"

namespace sim {

// One paragraph per card on the bus: slot, ids, the PnP state of its
// device, the values of the volatile "State" sub-key of its device
// interface of the class (the driver's recorded start-up outcome), and the
// port-class subdevices registered on it with the names Windows shows.
std::string card_report(const GUID& interface_class);

}  // namespace sim
