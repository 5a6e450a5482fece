#include "coreif/coreif_pending.h"

LONG RestoreCardHardware(CARD_CONTEXT*) { return COREIF_RES_UNSUPPORTED; }
