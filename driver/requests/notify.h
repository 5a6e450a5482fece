// The card's change notifications to user mode: custom target-device
// notifications (GUID_COREIF_NOTIFY) reported on the card's physical device
// object.
//
//   NotifyUserMode(context->Instance, NTFY_SAMPLE_RATE, 44100);
#pragma once

#include <wdm.h>

struct CARD_INSTANCE;

// Queues one record (non-paged, tag "UNI ", freed when the report
// completes). STATUS_NO_MEMORY without pool; STATUS_SUCCESS without sending
// for the clock-mode and rate codes while the card's FPGA is in reset, and
// STATUS_INVALID_PARAMETER without an instance.
NTSTATUS NotifyUserMode(CARD_INSTANCE* instance, ULONG code, ULONG value);
