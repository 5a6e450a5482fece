#include "requests/request_handler.h"

#include "tavrinzx8/coreif.h"

// None of the request channel's get and set requests is built yet: every
// Id is one this handler does not know, so the request stays unhandled
// (the caller sees success with no reply bytes) and its reply keeps the
// preset failure.
LONG CoreIfHandleRequest(CARD_CONTEXT*, ULONG, PVOID, ULONG, PVOID output, ULONG outputLength, PULONG,
                         BOOLEAN* handled) {
    *handled = FALSE;
    if (outputLength < kCoreIfReplyHead || !output) return 1;
    auto* reply = static_cast<COREIF_REPLY*>(output);
    reply->Result = COREIF_RES_FAIL;
    reply->Length = 0;
    return 1;
}

