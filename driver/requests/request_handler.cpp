#include "requests/request_handler.h"

namespace {

constexpr LONG kReplyFail = -10;

struct COREIF_REPLY_HEAD {
    LONG Result;
    LONG Length;
};

}  // namespace

// None of the request channel's get and set requests is built yet: every
// Id is one this handler does not know, so the request stays unhandled
// (the caller sees success with no reply bytes) and its reply keeps the
// preset failure.
LONG CoreIfHandleRequest(CARD_CONTEXT*, ULONG, PVOID, ULONG, PVOID output, ULONG outputLength, PULONG,
                         BOOLEAN* handled) {
    *handled = FALSE;
    if (outputLength < sizeof(COREIF_REPLY_HEAD) || !output) return 1;
    auto* reply = static_cast<COREIF_REPLY_HEAD*>(output);
    reply->Result = kReplyFail;
    reply->Length = 0;
    return 1;
}

