// The core-interface device protocol: the settings block's SET.
#pragma once

#include <wdm.h>
#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;

// The request channel's get and set requests of a card: the handler every
// card registers for the channel's four codes (a COREIF_REQUEST_HANDLER,
// given to the chain at driver entry).
LONG CoreIfHandleRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, PULONG information, BOOLEAN* handled);

// SET of the settings block: refused with -10 (nothing changed) for a
// multichannel group the card cannot build; else applied and stored, and
// the card's Windows devices rebuilt where the block changed them. 1.
LONG SetCardSettings(CARD_CONTEXT* context, const TCardConfig* block);

// The requests the unlocked codes serve without the device mutex (the
// firmware status and the converter registers); every other one takes it.
bool CoreIfRequestRunsUnlocked(LONG id);
