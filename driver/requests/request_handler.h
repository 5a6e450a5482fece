// The request channel's get and set requests of a card (served in coreif/).
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;

// The handler every card registers for the request channel's four codes
// (a COREIF_REQUEST_HANDLER).
LONG CoreIfHandleRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, PULONG information, BOOLEAN* handled);
