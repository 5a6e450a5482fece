// The request channel's clock and TDM requests: the clock states (8), a
// TDM output's state (68) and its switch (69).
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// Runs request id when it is one of these (the reply's Result preset to
// -10 and Length 0, room = the reply bytes after them); false otherwise.
bool CoreIfClockRequest(CARD_CONTEXT* context, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply,
                        ULONG room);
