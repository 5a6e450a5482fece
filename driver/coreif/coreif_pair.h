// The request channel's channel-pair requests: the pair check and state,
// the pairs' routes and the output volumes.
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

// Runs request id of the get set (get TRUE) or the set set when it is one
// of these (the reply's Result preset to -10 and Length 0, room = the reply
// bytes after them); false for any other id.
bool CoreIfPairRequest(CARD_CONTEXT* context, BOOLEAN get, LONG id, const UCHAR* args, ULONG argLen,
                       COREIF_REPLY* reply, ULONG room);
