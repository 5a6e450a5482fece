// Pool tags of the driver. Every allocation of the driver carries one, so
// that the pool's per-tag counts show what is live.
#pragma once

#include <wdm.h>

// A pool tag as Windows shows it: the four characters in memory order.
constexpr ULONG PoolTag(const char (&s)[5]) {
    return ULONG(static_cast<unsigned char>(s[0])) | ULONG(static_cast<unsigned char>(s[1])) << 8 |
           ULONG(static_cast<unsigned char>(s[2])) << 16 | ULONG(static_cast<unsigned char>(s[3])) << 24;
}

constexpr ULONG TAG_PDRV = PoolTag("PDRV");  // DRIVER_GLOBAL
constexpr ULONG TAG_PCI = PoolTag("PCI ");   // CARD_INSTANCE
// Zeroed general objects (card context, function blocks, pairs, clock objects).
constexpr ULONG TAG_UNI1 = PoolTag("UNI1");
// Short-lived records (notifications, MDLs, mapping records, worker record,
// settings copies).
constexpr ULONG TAG_UNI = PoolTag("UNI ");
constexpr ULONG TAG_LST = PoolTag("LST ");   // list heads
constexpr ULONG TAG_LSTI = PoolTag("LSTI");  // list elements
constexpr ULONG TAG_THRP = PoolTag("THRP");  // mutex objects
constexpr ULONG TAG_ILCX = PoolTag("ILCX");  // the interlock word
constexpr ULONG TAG_STR1 = PoolTag("str1");  // composed names (paged)
constexpr ULONG TAG_STR4 = PoolTag("str4");  // counted-string buffers (paged)
constexpr ULONG TAG_PCCR = PoolTag("PcCr");  // port-class objects

// Every tag above, for leak checks.
constexpr ULONG kDriverPoolTags[] = {TAG_PDRV, TAG_PCI,  TAG_UNI,  TAG_UNI1, TAG_LST, TAG_LSTI,
                                     TAG_THRP, TAG_ILCX, TAG_STR1, TAG_STR4, TAG_PCCR};
