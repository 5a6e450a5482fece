// The request-handler chain of the core-interface request channel: ten
// buckets, one per request function 0x810 .. 0x819 (bucket =
// ((code >> 2) & 0x7FF) - 16). Every card context registers its handler for
// the four request codes when it is built and unregisters it when it goes.
//
//   CreateRequestBuckets();                                  // driver entry
//   COREIF_HANDLER_NODE* n = RegisterRequestHandler(0xC211E04A, handler);
//   LONG r = DispatchRequest(ctx, code, in, inLen, out, outLen, &info);
//   UnregisterRequestHandler(n);
//   FreeRequestBuckets();                                    // unload
//
// A node stays valid while a dispatch that found it runs, even when it is
// unregistered meanwhile (two of the codes are served without the device
// mutex).
#pragma once

#include <wdm.h>
#include "kservice/reflist.h"

struct CARD_CONTEXT;

// Sets *handled when it served the request; the result then goes back.
using COREIF_REQUEST_HANDLER = LONG (*)(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength,
                                        PVOID output, ULONG outputLength, PULONG information, BOOLEAN* handled);

struct COREIF_HANDLER_NODE {
    ULONG Code;
    COREIF_REQUEST_HANDLER Handler;
};

constexpr ULONG kRequestBuckets = 10;

// The bucket of a code, or -1 when the code has none.
LONG RequestBucket(ULONG code);

// STATUS_NO_MEMORY when a bucket cannot be made (none are left then).
NTSTATUS CreateRequestBuckets();
void FreeRequestBuckets();

// The node, or nullptr when the code has no bucket, the buckets do not
// exist or the pool has no memory.
COREIF_HANDLER_NODE* RegisterRequestHandler(ULONG code, COREIF_REQUEST_HANDLER handler);
void UnregisterRequestHandler(COREIF_HANDLER_NODE* node);

// The handler every card context registers for the request channel's four
// codes when it is built; the driver entry sets it before any card starts
// (nullptr until then: such nodes serve nothing).
void SetCardRequestHandler(COREIF_REQUEST_HANDLER handler);
COREIF_REQUEST_HANDLER CardRequestHandler();

// The live handlers registered for the code's bucket.
ULONG RequestHandlerCount(ULONG code);

// Calls the nodes of the code's bucket in order until one handles the
// request: that result, or the last one's; *information = 0 when none
// handled; 1 for an empty bucket (or a code without one).
LONG DispatchRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength, PULONG information);
