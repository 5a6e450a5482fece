// Requests served by parts of the driver that are not built yet: each
// answers the unsupported result until its part provides it.
#pragma once

#include "base/types.h"
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// IOCTL_COREIF_RESTORE_HW: the card's whole hardware state written again.
LONG RestoreCardHardware(CARD_CONTEXT* context);
// Request 72: a converter register written, or read into reply (Data,
// room bytes; Length set).
LONG CoreIfCodecRegister(CARD_CONTEXT* context, const COREIF_CODEC_REG* args, COREIF_REPLY* reply, ULONG room);
// Requests 76 and 77: the PCI configuration fields read; initialised.
LONG CoreIfPcieConfigDump(CARD_CONTEXT* context);
LONG CoreIfPcieConfigInit(CARD_CONTEXT* context);
