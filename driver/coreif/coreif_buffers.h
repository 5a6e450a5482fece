// Memory a core-interface handle allocated or mapped: common buffers shown
// to its process and mapped register windows. Each record belongs to the
// handle (file object) and process that made it; only that handle reaches
// a buffer, and only that process frees or unmaps it. Every record of a handle goes at its CLEANUP, every record
// of a card at the card's teardown. Callers hold the device mutex.
#pragma once

#include <wdm.h>
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;

NTSTATUS CoreIfAllocBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, COREIF_BUFFER_DESC* desc);
NTSTATUS CoreIfFreeBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, COREIF_BUFFER_DESC* desc);
// Copies between the handle's buffer (Offset, Length of the copy record)
// and the caller's output of `room` bytes; toCaller reads the buffer.
NTSTATUS CoreIfCopyBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, const COREIF_BUFFER_COPY* copy, PVOID caller,
                          ULONG room, BOOLEAN toCaller);
NTSTATUS CoreIfMapWindow(CARD_CONTEXT* context, PFILE_OBJECT file, ULONG index, ULONG64* userAddress);
NTSTATUS CoreIfUnmap(CARD_CONTEXT* context, PFILE_OBJECT file, ULONG64 userAddress);

// CLEANUP of a handle; teardown of a card.
void CoreIfReleaseHandle(CARD_CONTEXT* context, PFILE_OBJECT file);
void CoreIfReleaseCard(CARD_CONTEXT* context);
