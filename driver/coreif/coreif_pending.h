// Requests served by parts of the driver that are not built yet: each
// answers the unsupported result until its part provides it.
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// IOCTL_COREIF_RESTORE_HW: the card's whole hardware state written again.
LONG RestoreCardHardware(CARD_CONTEXT* context);
