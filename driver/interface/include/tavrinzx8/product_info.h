// Product information of a card, as the driver publishes it ("ProductInfo")
// and as it heads the settings block. Shared by the driver and the user-mode
// programs: fixed-width fields, little-endian, no pointers.
//
// VID, PID and RID hold 4, 4 and 2 upper-case hexadecimal characters packed
// into a 32-bit word, the first character in the most significant used byte
// (device id 0x4980 gives PID 0x34393830, revision 0x04 gives RID 0x3034).
#pragma once

#include <cstddef>
#include <cstdint>

struct PRODUCT_INFO_BASE {
    uint32_t VID;
    uint32_t PID;
    uint32_t RID;
    uint32_t BID;      // FPGA build word of the card (0 until the card is read)
    uint32_t HwFlags;
};
static_assert(sizeof(PRODUCT_INFO_BASE) == 20);
static_assert(offsetof(PRODUCT_INFO_BASE, VID) == 0);
static_assert(offsetof(PRODUCT_INFO_BASE, PID) == 4);
static_assert(offsetof(PRODUCT_INFO_BASE, RID) == 8);
static_assert(offsetof(PRODUCT_INFO_BASE, BID) == 12);
static_assert(offsetof(PRODUCT_INFO_BASE, HwFlags) == 16);

struct PRODUCT_INFO {
    PRODUCT_INFO_BASE Base;
    char16_t Name[128];  // UTF-16, zero-terminated
};
static_assert(sizeof(PRODUCT_INFO) == 276);
static_assert(offsetof(PRODUCT_INFO, Name) == 20);
