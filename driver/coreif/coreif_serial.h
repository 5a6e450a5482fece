// The request channel's serial-chip and configuration-space requests: AES
// channel status, converter registers and their re-initialisation, raw SPI
// transfers, the SPI master's release, the PCI configuration fields.
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// Runs request id of the set set when it is one of these (the reply's
// Result preset to -10 and Length 0, room = the reply bytes after them);
// false for any other id.
bool CoreIfSerialRequest(CARD_CONTEXT* context, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply,
                         ULONG room);
