// Identification of every model through AddDevice: the result, HwFlags,
// "DisplayName" and the 20 "ProductInfo" bytes the card's "State" shows.
#include <cstring>

#include "driver_machine.h"
#include "product/product.h"

namespace {

// device and revision are what the card reports, while name, pid and rid are what the driver
// should show after any override. With MapPID 0x4780 a 4980 card is expected as "4780".
struct IdentCase {
    const char* label;
    uint16_t device;
    uint8_t revision;
    std::optional<ULONG> mapPid, mapRev;
    LONG result;
    ULONG hwFlags;
    const char16_t* name;
    const char* pid;
    const char* rid;
};

// Test listings show the case's label, not its bytes.
void PrintTo(const IdentCase& c, std::ostream* os) { *os << c.label; }

// Result 1 is a known product and revision, 3 a known product with an unknown revision, 2 an
// unsupported product. The revision is looked up under the mapped product: 04 is known for 4980
// but gives 3 once MapPID makes the card a 4780. Only the low byte of MapRev counts, so 0x101
// shows as "01".
const IdentCase kCases[] = {
    {"8", 0x4980, 0x04, {}, {}, 1, 0x0, u"Tavrin 8", "4980", "04"},
    {"8+", 0x4981, 0x03, {}, {}, 1, 0x0, u"Tavrin 8+", "4981", "03"},
    {"8 DIDI FC", 0x4982, 0xFC, {}, {}, 1, 0x10, u"Tavrin 8 DIDI", "4982", "FC"},
    {"8 DIDI 01", 0x4982, 0x01, {}, {}, 1, 0x10, u"Tavrin 8 DIDI", "4982", "01"},
    {"8 DIDI unknown rev", 0x4982, 0x02, {}, {}, 3, 0x10, u"Tavrin 8 DIDI", "4982", "02"},
    {"ZX8", 0x4780, 0x02, {}, {}, 1, 0x08, u"Tavrin ZX8", "4780", "02"},
    {"ZX8 DIDI FC", 0x4782, 0xFC, {}, {}, 1, 0x18, u"Tavrin ZX8 DIDI", "4782", "FC"},
    {"ZX8 DIDI 01", 0x4782, 0x01, {}, {}, 1, 0x18, u"Tavrin ZX8 DIDI", "4782", "01"},
    {"Pexil B 02", 0x8320, 0x02, {}, {}, 1, 0x9012, u"Pexil B", "8320", "02"},
    {"Pexil B 03", 0x8320, 0x03, {}, {}, 1, 0x9012, u"Pexil B", "8320", "03"},
    {"Pexil D1", 0x8110, 0x01, {}, {}, 1, 0x9016, u"Pexil D1", "8110", "01"},
    {"Pexil B multi-slice", 0x9320, 0x02, {}, {}, 1, 0xF012, u"Pexil B", "8320", "02"},
    {"Pexil B multi-slice unknown rev", 0x9320, 0x05, {}, {}, 3, 0xF012, u"Pexil B", "8320", "05"},
    // Another product's revision is no match: 4981 rev 01 is not the 8 DIDI's row.
    {"8+ unknown rev", 0x4981, 0x01, {}, {}, 3, 0x0, u"Tavrin 8+", "4981", "01"},
    {"unsupported", 0x1234, 0x01, {}, {}, 2, 0x0, u"Unsupported ProductId 0x1234", "1234", "01"},
    {"MapPID", 0x4980, 0x04, 0x4780, {}, 3, 0x08, u"Tavrin ZX8", "4780", "04"},
    {"MapPID and MapRev", 0x4980, 0x04, 0x4780, 0x02, 1, 0x08, u"Tavrin ZX8", "4780", "02"},
    {"MapRev", 0x4782, 0xFC, {}, 0x101, 1, 0x18, u"Tavrin ZX8 DIDI", "4782", "01"},
    {"MapPID to unsupported", 0x4780, 0x02, 0x4321, {}, 2, 0x0, u"Unsupported ProductId 0x4321", "4321", "02"},
};

// Packs the characters with the first one highest, so "04" becomes 0x3034. It holds four
// characters at most; a longer text would push its first ones out.
ULONG Code(const char* text) {
    ULONG v = 0;
    for (; *text; ++text) v = (v << 8) | static_cast<unsigned char>(*text);
    return v;
}

std::vector<uint8_t> Bytes(const PRODUCT_INFO_BASE& p) {
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

class ProductTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(ProductTest, AddDeviceIdentifiesTheCard) {
    const IdentCase& c = GetParam();
    DriverMachine m;
    // Stops after AddDevice, so the identification can be checked on its own before the start
    // below.
    m.plug_added(0, c.device, c.revision);
    // The overrides belong to the card's device interface, so a first AddDevice has to register
    // it. They outlast the unplug and take effect when the card is plugged in again.
    if (c.mapPid || c.mapRev) {
        // The overrides are read at the next AddDevice.
        if (c.mapPid) m.set_interface_dword(0, u"MapPID", *c.mapPid);
        if (c.mapRev) m.set_interface_dword(0, u"MapRev", *c.mapRev);
        ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
        m.plug_added(0, c.device, c.revision);
    }
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(m.pdo(0));
    // Fatal, because without an attached FDO the next line would read the driver's extension from
    // the PDO.
    ASSERT_NE(fdo, m.pdo(0)) << "no FDO: " << kernel::pnp::state_name(m.node(0).state);
    EXPECT_EQ(PrivateHeader(fdo)->InitState.IdentResult, c.result);

    // The start: a known revision starts the card whole; any other result
    // starts a firmware-update-only card. The record stays readable.
    kernel::pnp::start_device(m.pdo(0));
    const CardState s = m.state(0);
    ASSERT_TRUE(s.present);
    EXPECT_EQ(s.displayName, c.name);
    const PRODUCT_INFO_BASE want{Code("1591"), Code(c.pid), Code(c.rid), DriverMachine::kFpgaBuild, c.hwFlags};
    EXPECT_EQ(s.productInfo, Bytes(want));
    if (c.result == 1) {
        EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
        EXPECT_EQ(s.initMinor, ULONG(START_OK));
        EXPECT_EQ(s.initMsg, MSG_START_OK);
        EXPECT_EQ(s.initMajor, 0u);
    } else {
        // Results 2 and 3 end in the same start record; only IdentResult tells them apart.
        EXPECT_EQ(s.initMinor, ULONG(START_INVALID_FPGA));
        EXPECT_EQ(s.initMsg, MSG_INVALID_FPGA);
        EXPECT_EQ(s.initMajor, 0u);
        EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
    }
    EXPECT_EQ(m.shutdown(), "");
}

INSTANTIATE_TEST_SUITE_P(Models, ProductTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.label;
    // Test names allow only letters, digits and underscores, so "8 DIDI FC" becomes "8_DIDI_FC".
    // Labels must still differ after this replacement.
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(ProductCode, PacksHexadecimalTextFirstCharacterHighest) {
    EXPECT_EQ(PackHexCode(0x4980, 4, 0), 0x34393830u);
    EXPECT_EQ(PackHexCode(0x04, 2, 2), 0x3034u);
    // Hexadecimal letters are packed in upper case: 'F' is 0x46 and 'C' is 0x43.
    EXPECT_EQ(PackHexCode(0xFC, 2, 2), 0x4643u);
    EXPECT_EQ(PackHexCode(0x123, 4, 0), 0x00313233u);  // no leading zero
}

TEST(ProductName, EveryUnsupportedCardKeepsItsOwnName) {
    DriverMachine m;
    m.plug(0, 0x1234);
    m.plug(1, 0x5678);
    // Called only after both cards are plugged in. If they shared one name buffer, slot 0 would
    // show the name of slot 1 here.
    const auto name = [&](unsigned slot) {
        return std::u16string(PrivateHeader(IoGetAttachedDevice(m.pdo(slot)))->InitState.ProductName);
    };
    EXPECT_EQ(name(0), u"Unsupported ProductId 0x1234");
    EXPECT_EQ(name(1), u"Unsupported ProductId 0x5678");
    EXPECT_EQ(m.state(0).displayName, u"Unsupported ProductId 0x1234");
    EXPECT_EQ(m.shutdown(), "");
}

TEST(ProductOverride, ValuesOfAnotherTypeOrSizeAreIgnored) {
    DriverMachine m;
    m.plug(0, 0x4980);
    {
        std::u16string link = m.interface_link(0);
        // The lengths count bytes, hence two per character, and leave out the terminator. The
        // structure only points into link, which must therefore outlive it.
        UNICODE_STRING u{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&u, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, u"MapPID");
        const char16_t text[] = u"4780";
        // The right name with the wrong type: if the text were accepted as an override, the card
        // would no longer come up as "Tavrin 8".
        ZwSetValueKey(key, &n, 0, REG_SZ, const_cast<char16_t*>(text), sizeof text);
        RtlInitUnicodeString(&n, u"MapRev");
        // Eight bytes instead of a DWORD, so MapRev is wrong in size as well as in type.
        const ULONG64 wide = 0x02;
        ZwSetValueKey(key, &n, 0, REG_BINARY, const_cast<ULONG64*>(&wide), sizeof wide);
        ZwClose(key);
    }
    ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
    m.plug_added(0, 0x4980);
    EXPECT_EQ(m.state(0).displayName, u"Tavrin 8");
    EXPECT_EQ(PrivateHeader(IoGetAttachedDevice(m.pdo(0)))->InitState.IdentResult, 1);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
