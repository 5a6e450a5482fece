// The port class as adapter drivers include it: adapters and their
// resource lists, the wave-cyclic and MIDI ports and their streams, service
// groups, subdevice registration, power management, kernel streaming and
// the property requests miniports answer, on top of the kernel (<wdm.h>).
#pragma once

#include <wdm.h>

#include "portcls/adapter.h"
#include "portcls/automation.h"
#include "portcls/ks.h"
#include "portcls/portcls.h"
#include "portcls/ports.h"
#include "portcls/resource_list.h"
#include "portcls/streams.h"
#include "portcls/subdevice.h"
#include "portcls/unknown.h"
