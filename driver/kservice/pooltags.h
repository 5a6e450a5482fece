// Pool tags of the driver. Every allocation of the driver carries one, so
// that the pool's per-tag counts show what is live.
#pragma once

#include "kernel/ex.h"

constexpr ULONG TAG_PDRV = kernel::pool_tag("PDRV");  // DRIVER_GLOBAL
constexpr ULONG TAG_PCI = kernel::pool_tag("PCI ");   // CARD_INSTANCE
// Zeroed general objects (card context, function blocks, pairs, clock objects).
constexpr ULONG TAG_UNI1 = kernel::pool_tag("UNI1");
// Short-lived records (notifications, MDLs, mapping records, worker record,
// settings copies).
constexpr ULONG TAG_UNI = kernel::pool_tag("UNI ");
constexpr ULONG TAG_LST = kernel::pool_tag("LST ");   // list heads
constexpr ULONG TAG_LSTI = kernel::pool_tag("LSTI");  // list elements
constexpr ULONG TAG_THRP = kernel::pool_tag("THRP");  // mutex objects
constexpr ULONG TAG_ILCX = kernel::pool_tag("ILCX");  // the interlock word
constexpr ULONG TAG_STR1 = kernel::pool_tag("str1");  // composed names (paged)
constexpr ULONG TAG_STR4 = kernel::pool_tag("str4");  // counted-string buffers (paged)
constexpr ULONG TAG_PCCR = kernel::pool_tag("PcCr");  // port-class objects

// Every tag above, for leak checks.
constexpr ULONG kDriverPoolTags[] = {TAG_PDRV, TAG_PCI,  TAG_UNI,  TAG_UNI1, TAG_LST, TAG_LSTI,
                                     TAG_THRP, TAG_ILCX, TAG_STR1, TAG_STR4, TAG_PCCR};
