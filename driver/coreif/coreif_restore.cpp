#include "coreif/coreif_restore.h"

#include "dma/dma.h"

LONG RestoreCardHardware(CARD_CONTEXT* context) { return RestoreHardware(context); }
