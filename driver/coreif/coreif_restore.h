// The request channel's restore of a card's hardware.
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// IOCTL_COREIF_RESTORE_HW: the card's whole hardware state written again.
LONG RestoreCardHardware(CARD_CONTEXT* context);
