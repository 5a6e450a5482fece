// Product identification: the card's PCI ids (with the interface key's
// "MapPID" and "MapRev" overrides) looked up in the model table; the
// result is the card's PRODUCT_INFO_BASE, its name and HwFlags, which
// decide every model difference of the driver.
//
//   LONG result;
//   CARD_IDENTIFICATION id;
//   NTSTATUS s = pcipnp_GetDeviceType(pdo, &interfaceName, &result, &id);
//   // result 1 exact, 3 known product with unknown revision, 2 unsupported
#pragma once

#include <wdm.h>
#include "tavrinzx8/product_info.h"

// HwFlags bits.
constexpr ULONG HWF_PEXIL_B = 0x2;
constexpr ULONG HWF_PEXIL_D1 = 0x4;
constexpr ULONG HWF_ZX8 = 0x8;
constexpr ULONG HWF_DIDI = 0x10;
constexpr ULONG HWF_TDM = 0x800;
constexpr ULONG HWF_DMA_LAYOUT = 0x7000;  // 0x1000, 0x3000 or 0x7000: see the DMA engine
constexpr ULONG HWF_PEXIL = 0x8000;

// Identification results.
constexpr LONG IDENT_EXACT = 1;
constexpr LONG IDENT_UNSUPPORTED_PRODUCT = 2;
constexpr LONG IDENT_UNKNOWN_REVISION = 3;

struct PRODUCT_TABLE_ENTRY {
    ULONG VID;
    ULONG PID;
    ULONG RID;
    ULONG HwFlags;
    const WCHAR* Name;
};

// The ten rows, in search order.
extern const PRODUCT_TABLE_ENTRY PRODUCT_TABLE[10];

constexpr ULONG kUnsupportedNameChars = 32;

// The outcome of an identification. Name points at the table's name or,
// for an unsupported product, at NameBuffer ("Unsupported ProductId 0x%.4X"),
// so that every card keeps its own.
struct CARD_IDENTIFICATION {
    PRODUCT_INFO_BASE ProductInfo;
    const WCHAR* Name;
    WCHAR NameBuffer[kUnsupportedNameChars];
    UCHAR PciConfig[256];  // the configuration header as read
};

// Packs upper-case hexadecimal text of value into a product code: digits
// characters, the first in the most significant used byte ("4980" ->
// 0x34393830). Without leading zeros, a value with fewer digits packs
// fewer characters; minDigits pads with "0" on the left.
ULONG PackHexCode(ULONG value, ULONG maxDigits, ULONG minDigits);

// The lookup of steps 3 to 6 on ids already read (and overridden): fills
// the record's product information and name; returns the result.
LONG IdentifyProduct(USHORT vendorId, USHORT deviceId, UCHAR revision, CARD_IDENTIFICATION* id);

// Reads the configuration header through the bus (a failing status means
// not identified), applies the interface key's overrides and identifies.
NTSTATUS pcipnp_GetDeviceType(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING InterfaceName, LONG* Result,
                              CARD_IDENTIFICATION* Identification);
