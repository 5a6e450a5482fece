#include "coreif/coreif_pending.h"

#include "dma/dma.h"

LONG RestoreCardHardware(CARD_CONTEXT* context) { return RestoreHardware(context); }
