// One request of the request channel as a handler sees it: the card, the
// arguments and the reply's room.
#pragma once

#include <cstring>

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

struct COREIF_REQUEST_VIEW {
    CARD_CONTEXT* Card;
    const UCHAR* Args;
    ULONG ArgLen;
    COREIF_REPLY* Reply;
    ULONG Room;

    // FALSE when the arguments are shorter than a T.
    template <class T>
    bool ArgsAre(T* out) const {
        if (ArgLen < sizeof(T)) return false;
        std::memcpy(out, Args, sizeof(T));
        return true;
    }
    template <class T>
    void Answer(const T& data, LONG result = COREIF_RES_OK) const {
        std::memcpy(Reply->Data, &data, sizeof data);
        Reply->Length = sizeof data;
        Reply->Result = result;
    }
};
