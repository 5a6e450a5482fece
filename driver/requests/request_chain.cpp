#include "requests/request_chain.h"

namespace {
REFLIST* g_Buckets[kRequestBuckets];
COREIF_REQUEST_HANDLER g_CardHandler;
}

LONG RequestBucket(ULONG code) {
    const LONG bucket = static_cast<LONG>((code >> 2) & 0x7FF) - 16;
    return bucket >= 0 && bucket < static_cast<LONG>(kRequestBuckets) ? bucket : -1;
}

NTSTATUS CreateRequestBuckets() {
    for (auto& bucket : g_Buckets) {
        if (bucket) continue;
        bucket = ListCreate(sizeof(COREIF_HANDLER_NODE));
        if (!bucket) {
            FreeRequestBuckets();
            return STATUS_NO_MEMORY;
        }
    }
    return STATUS_SUCCESS;
}

void FreeRequestBuckets() {
    for (auto& bucket : g_Buckets)
        if (bucket && ListDelete(bucket)) bucket = nullptr;
}

COREIF_HANDLER_NODE* RegisterRequestHandler(ULONG code, COREIF_REQUEST_HANDLER handler) {
    const LONG b = RequestBucket(code);
    if (b < 0 || !g_Buckets[b]) return nullptr;
    auto* node = static_cast<COREIF_HANDLER_NODE*>(ListNewElement(g_Buckets[b]));
    if (!node) return nullptr;
    node->Code = code;
    node->Handler = handler;
    ListInsert(g_Buckets[b], node);
    return node;
}

void UnregisterRequestHandler(COREIF_HANDLER_NODE* node) {
    if (!node) return;
    REFLIST* bucket = g_Buckets[RequestBucket(node->Code)];
    ListMarkDead(bucket, node, nullptr);
    ListRelease(bucket, node);
}

void SetCardRequestHandler(COREIF_REQUEST_HANDLER handler) { g_CardHandler = handler; }

COREIF_REQUEST_HANDLER CardRequestHandler() { return g_CardHandler; }

ULONG RequestHandlerCount(ULONG code) {
    const LONG b = RequestBucket(code);
    REFLIST* bucket = b >= 0 ? g_Buckets[b] : nullptr;
    ULONG n = 0;
    for (void* node = bucket ? ListFirstRef(bucket) : nullptr; node;) {
        ++n;
        void* next = ListNextRef(bucket, node);
        ListRelease(bucket, node);
        node = next;
    }
    return n;
}

LONG DispatchRequest(CARD_CONTEXT* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength, PULONG information) {
    const LONG b = RequestBucket(code);
    REFLIST* bucket = b >= 0 ? g_Buckets[b] : nullptr;
    if (!bucket) return 1;
    LONG result = 1;
    BOOLEAN handled = FALSE;
    for (auto* node = static_cast<COREIF_HANDLER_NODE*>(ListFirstRef(bucket)); node;) {
        if (node->Handler)
            result = node->Handler(context, code, input, inputLength, output, outputLength, information, &handled);
        if (handled) {
            ListRelease(bucket, node);
            return result;
        }
        auto* next = static_cast<COREIF_HANDLER_NODE*>(ListNextRef(bucket, node));
        ListRelease(bucket, node);
        node = next;
    }
    if (information) *information = 0;
    return result;
}
