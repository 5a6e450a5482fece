// The hardware start and stop of a card. The hardware start (DMA set-up,
// converters, clock selection, the blocks' start routines), the interrupt
// test and the hardware restore are not built yet: the start answers
// START_UNSUPPORTED and records it, so that no card is reported started
// whose hardware was never set up.
#include "core/card_context.h"
#include "core/driver_global.h"
#include "dma/dma.h"

LONG StartCard(CARD_CONTEXT* context) { return context ? START_UNSUPPORTED : START_NO_CARD_CONTEXT; }

LONG TestInterrupt(CARD_CONTEXT*) { return START_UNSUPPORTED; }

void StopCardHardware(CARD_CONTEXT*) {}

void SuspendCardHardware(CARD_CONTEXT*) {}

void RestoreAndRestart(CARD_CONTEXT*) {}

void SetBlockCount(CARD_CONTEXT*, const TPciCfg*) {}
int ChangeBlockCount(CARD_CONTEXT*, const TPciCfg*) { return 0; }
BOOLEAN StartDma(CARD_CONTEXT*) { return FALSE; }
BOOLEAN StopDma(CARD_CONTEXT*) { return FALSE; }
ULONG CounterFramesAdvanced(CARD_CONTEXT*) { return 0; }
void BlockTransfer(CARD_CONTEXT*) {}
LONG RestoreHardware(CARD_CONTEXT*) { return START_UNSUPPORTED; }
