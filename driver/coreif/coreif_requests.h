// The core-interface device protocol: the device-control requests of a
// card's core-interface handle and the request channel's handler.
#pragma once

#include "base/types.h"
#include "shared/card_config.h"

struct CARD_CONTEXT;

// The handler every card registers for the request channel's four codes
// (a COREIF_REQUEST_HANDLER).
LONG CoreIfHandleRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, PULONG information, BOOLEAN* handled);

// SET of the settings block: refused with -10 (nothing changed) for a
// multichannel group the card cannot build; else applied and stored, and
// the card's Windows devices rebuilt where the block changed them. 1.
LONG SetCardSettings(CARD_CONTEXT* context, const TCardConfig* block);
