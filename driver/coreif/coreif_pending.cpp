#include "coreif/coreif_pending.h"

LONG RestoreCardHardware(CARD_CONTEXT*) { return COREIF_RES_UNSUPPORTED; }

LONG CoreIfCodecRegister(CARD_CONTEXT*, const COREIF_CODEC_REG*, COREIF_REPLY*, ULONG) {
    return COREIF_RES_UNSUPPORTED;
}

LONG CoreIfPcieConfigDump(CARD_CONTEXT*) { return COREIF_RES_UNSUPPORTED; }

LONG CoreIfPcieConfigInit(CARD_CONTEXT*) { return COREIF_RES_UNSUPPORTED; }
