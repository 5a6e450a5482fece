#include "product/product.h"

#include <cstring>

#include <wdm.h>
#include "kservice/registry.h"
#include "pci/pci_config.h"

namespace {

constexpr ULONG Code(const char* text) {
    ULONG v = 0;
    for (; *text; ++text) v = (v << 8) | static_cast<UCHAR>(*text);
    return v;
}

constexpr ULONG kVendor = Code("1591");
constexpr USHORT kMultiSliceBits = 0x9000;
constexpr USHORT kMultiSliceIdBit = 0x1000;
constexpr ULONG kMultiSliceFlags = 0x7000;

}  // namespace

const PRODUCT_TABLE_ENTRY PRODUCT_TABLE[10] = {
    {kVendor, Code("4980"), Code("04"), 0, u"Tavrin 8"},
    {kVendor, Code("4981"), Code("03"), 0, u"Tavrin 8+"},
    {kVendor, Code("4982"), Code("FC"), 0x10, u"Tavrin 8 DIDI"},
    {kVendor, Code("4982"), Code("01"), 0x10, u"Tavrin 8 DIDI"},
    {kVendor, Code("4780"), Code("02"), 0x08, u"Tavrin ZX8"},
    {kVendor, Code("4782"), Code("FC"), 0x18, u"Tavrin ZX8 DIDI"},
    {kVendor, Code("4782"), Code("01"), 0x18, u"Tavrin ZX8 DIDI"},
    {kVendor, Code("8320"), Code("02"), 0x9012, u"Pexil B"},
    {kVendor, Code("8320"), Code("03"), 0x9012, u"Pexil B"},
    {kVendor, Code("8110"), Code("01"), 0x9016, u"Pexil D1"},
};

ULONG PackHexCode(ULONG value, ULONG maxDigits, ULONG minDigits) {
    char digits[9];
    ULONG n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value && n < 8);
    while (n < minDigits && n < 8) digits[n++] = '0';
    // digits holds the text backwards; pack its first maxDigits characters.
    ULONG packed = 0;
    for (ULONG i = 0; i < n && i < maxDigits; ++i) packed = (packed << 8) | static_cast<UCHAR>(digits[n - 1 - i]);
    return packed;
}

LONG IdentifyProduct(USHORT vendorId, USHORT deviceId, UCHAR revision, CARD_IDENTIFICATION* id) {
    const bool multiSlice = (deviceId & kMultiSliceBits) == kMultiSliceBits;
    if (multiSlice) deviceId = static_cast<USHORT>(deviceId & ~kMultiSliceIdBit);
    const ULONG extra = multiSlice ? kMultiSliceFlags : 0;
    PRODUCT_INFO_BASE& info = id->ProductInfo;
    info.VID = PackHexCode(vendorId, 4, 0);
    info.PID = PackHexCode(deviceId, 4, 0);
    info.RID = PackHexCode(revision, 2, 2);
    info.BID = 0;
    info.HwFlags = 0;
    size_t first = sizeof PRODUCT_TABLE / sizeof PRODUCT_TABLE[0];
    for (size_t i = 0; i < sizeof PRODUCT_TABLE / sizeof PRODUCT_TABLE[0]; ++i)
        if (PRODUCT_TABLE[i].VID == info.VID && PRODUCT_TABLE[i].PID == info.PID) {
            first = i;
            break;
        }
    if (first == sizeof PRODUCT_TABLE / sizeof PRODUCT_TABLE[0]) {
        RtlStringCchPrintfW(id->NameBuffer, kUnsupportedNameChars, u"Unsupported ProductId 0x%.4X",
                            static_cast<unsigned>(deviceId));
        id->Name = id->NameBuffer;
        return IDENT_UNSUPPORTED_PRODUCT;
    }
    info.HwFlags = PRODUCT_TABLE[first].HwFlags | extra;
    id->Name = PRODUCT_TABLE[first].Name;
    for (size_t i = first; i < sizeof PRODUCT_TABLE / sizeof PRODUCT_TABLE[0]; ++i) {
        const PRODUCT_TABLE_ENTRY& row = PRODUCT_TABLE[i];
        if (row.VID == info.VID && row.PID == info.PID && row.RID == info.RID) {
            info.HwFlags = row.HwFlags | extra;
            id->Name = row.Name;
            return IDENT_EXACT;
        }
    }
    return IDENT_UNKNOWN_REVISION;
}

NTSTATUS pcipnp_GetDeviceType(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING InterfaceName, LONG* Result,
                              CARD_IDENTIFICATION* Identification) {
    NTSTATUS s = PciCfg_Read(PhysicalDeviceObject, Identification->PciConfig, 0, sizeof Identification->PciConfig);
    if (!NT_SUCCESS(s)) return s;
    const UCHAR* cfg = Identification->PciConfig;
    const USHORT vendorId = static_cast<USHORT>(cfg[0] | cfg[1] << 8);
    USHORT deviceId = static_cast<USHORT>(cfg[2] | cfg[3] << 8);
    UCHAR revision = cfg[8];
    HANDLE key = nullptr;
    if (InterfaceName && NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(InterfaceName, KEY_READ, &key))) {
        ULONG v = 0;
        if (NT_SUCCESS(QueryDword(key, u"MapPID", &v))) deviceId = static_cast<USHORT>(v);
        if (NT_SUCCESS(QueryDword(key, u"MapRev", &v))) revision = static_cast<UCHAR>(v);
        ZwClose(key);
    }
    *Result = IdentifyProduct(vendorId, deviceId, revision, Identification);
    return STATUS_SUCCESS;
}
