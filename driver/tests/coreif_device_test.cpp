// A card's core-interface handle as a program uses it: the fixed control
// codes, the request channel and the buffers, through the Win32 calls on
// the one-line machine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/pci.h"
#include "simcard/card.h"
#include "tavrinzx8/product_info.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/setupapi.h"

namespace {

constexpr uint16_t kDidi = 0x4982;  // revision 02: starts in firmware-update-only mode

std::vector<std::u16string> CardPaths() {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COREIF, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COREIF, i, &d); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr))
            paths.emplace_back(reinterpret_cast<const char16_t*>(detail->DevicePath));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

HANDLE OpenFirstCard() {
    auto paths = CardPaths();
    if (paths.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(reinterpret_cast<LPCWSTR>(paths[0].c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::shared_ptr<simcard::Card> CardInSlot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

struct Reply {
    bool ok = false;
    DWORD error = 0;
    DWORD got = 0;
    int32_t result = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;
};

// One request on the channel: the id, then the argument bytes.
Reply Request(HANDLE h, DWORD code, int32_t id, const void* args, size_t argLen, size_t room) {
    std::vector<uint8_t> in(4 + argLen);
    std::memcpy(in.data(), &id, 4);
    if (argLen) std::memcpy(in.data() + 4, args, argLen);
    std::vector<uint8_t> out(8 + room, 0xEE);
    Reply r;
    r.ok = DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()),
                           &r.got, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    std::memcpy(&r.result, out.data(), 4);
    std::memcpy(&r.length, out.data() + 4, 4);
    r.data.assign(out.begin() + 8, out.end());
    return r;
}

REGISTER_WINDOW_ARGS Window(uint32_t offset, uint32_t count, uint32_t first = 0) {
    REGISTER_WINDOW_ARGS a{};
    a.Index = 0;
    a.Offset = offset;
    a.Count = count;
    for (uint32_t i = 0; i < kRegisterWindowWords; ++i) a.Values[i] = first + i;
    return a;
}

REGISTER_WINDOW_ARGS ReadBack(const Reply& r) {
    REGISTER_WINDOW_ARGS a{};
    std::memcpy(&a, r.data.data(), sizeof a);
    return a;
}

class CoreIfDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.plug(0, kDidi, 0x02), 0);
        h_ = OpenFirstCard();
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        EXPECT_EQ(m_.shutdown(), "");
    }
    testmachine::Machine m_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(CoreIfDevice, FixedCodesCheckTheirLengths) {
    struct Case {
        DWORD code;
        DWORD in, out;
        bool ok;
        DWORD error;
        DWORD got;
    } cases[] = {
        {IOCTL_COREIF_GET_VERSION, 0, 2, true, 0, 2},
        {IOCTL_COREIF_GET_VERSION, 0, 4, false, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_COREIF_CONFIGURABLE, 0, 4, true, 0, 4},
        {IOCTL_COREIF_CONFIGURABLE, 0, 8, false, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_COREIF_GET_CONFIG, 0, 2000, true, 0, 2000},
        {IOCTL_COREIF_GET_CONFIG, 0, 1247, false, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_COREIF_SET_CONFIG, 1247, 0, false, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_COREIF_RESTORE_HW, 4, 4, true, 0, 4},
        {IOCTL_COREIF_RESTORE_HW, 3, 4, false, ERROR_INVALID_PARAMETER, 0},
        {IOCTL_COREIF_ALLOC_BUFFER, 52, 51, false, ERROR_INSUFFICIENT_BUFFER, 0},
        {IOCTL_COREIF_MAP_MEMORY_RANGE, 4, 8, false, ERROR_INVALID_PARAMETER, 0},
        {0xC211E07C, 0, 4, false, ERROR_INVALID_FUNCTION, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << " in " << c.in << " out " << c.out);
        std::vector<uint8_t> in(c.in + 1, 0), out(c.out + 1, 0);
        DWORD got = 0xFFFF;
        const BOOL ok = DeviceIoControl(h_, c.code, c.in ? in.data() : nullptr, c.in, c.out ? out.data() : nullptr,
                                        c.out, &got, nullptr);
        EXPECT_EQ(ok != 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        EXPECT_EQ(got, c.got);
        if (c.code == IOCTL_COREIF_GET_VERSION) {
            EXPECT_EQ(out[0] | out[1] << 8, COREIF_VERSION);
        } else if (c.code == IOCTL_COREIF_CONFIGURABLE) {
            EXPECT_EQ(out[0], 1);
        } else if (c.code == IOCTL_COREIF_GET_CONFIG) {
            EXPECT_EQ(out[1500], 0);  // beyond the block: zeroed
        }
    }
}

TEST_F(CoreIfDevice, UnknownIdsShortRepliesAndUnsupportedRequests) {
    // Unknown Id: success, no bytes, the reply keeps the preset failure.
    Reply r = Request(h_, IOCTL_COREIF_GET, 9999, nullptr, 0, 16);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.got, 0u);
    EXPECT_EQ(r.result, COREIF_RES_FAIL);
    EXPECT_EQ(r.length, 0);
    // A reply below 8 bytes is refused and left untouched.
    int32_t id = COREIF_REQ_FW_STATUS;
    uint8_t small[4] = {1, 2, 3, 4};
    DWORD got = 0;
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_COREIF_GET, &id, 4, small, 4, &got, nullptr));
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[3], 4);
    // Results of requests whose work is not served, and fixed answers.
    struct Case {
        DWORD code;
        int32_t id;
        int32_t result;
    } cases[] = {
        {IOCTL_COREIF_GET, COREIF_REQ_CLOCK_STATES, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_GET, 84, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_SET, 23, COREIF_RES_FAIL},
        {IOCTL_COREIF_SET, 100, COREIF_RES_ERROR},
        {IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_SET, COREIF_REQ_PCIE_CONFIG_DUMP, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_FW_START, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_FW_STATUS, COREIF_RES_OK},
    };
    const uint8_t args[268] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        r = Request(h_, c.code, c.id, args, sizeof args, 268);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.got, static_cast<DWORD>(r.length) + 8);
        // Reply bytes beyond what the request filled read 0.
        EXPECT_EQ(r.data[r.length], 0);
    }
}

TEST_F(CoreIfDevice, RegisterWindowReachesImageTableAndCard) {
    auto card = CardInSlot(0);
    ASSERT_TRUE(card);
    // Before the image was written: Count, but no values.
    REGISTER_WINDOW_ARGS a = Window(0x2800, 4);
    Reply r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_WINDOW, &a, 12, 268);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.length, 268);
    EXPECT_EQ(ReadBack(r).Count, 4u);
    EXPECT_EQ(ReadBack(r).Values[3], 0u);

    // 64 mixer words into the image and the card's DSP memory.
    a = Window(0x2800 + 64, 64, 0x1000);
    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_REGISTER_WINDOW, &a, sizeof a, 0);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(card->reg(0, 0x2840 + 4 * i), 0x1000 + i);
    a = Window(0x2800 + 64, 64);
    r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_WINDOW, &a, 12, 268);
    EXPECT_EQ(ReadBack(r).Values[0], 0x1000u);
    EXPECT_EQ(ReadBack(r).Values[63], 0x103Fu);

    // The table: 8 address bytes per entry, one card word per entry; the
    // writes beyond its 64 entries are skipped and read as 0.
    a = Window(0x5400 + 8 * 60, 8, 0x700);
    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_REGISTER_WINDOW, &a, sizeof a, 0);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(card->reg(0, 0x5400 + 4 * 60), 0x700u);
    EXPECT_EQ(card->reg(0, 0x5400 + 4 * 63), 0x703u);
    EXPECT_EQ(card->reg(0, 0x5400 + 4 * 64), 0u);
    r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_WINDOW, &a, 12, 268);
    EXPECT_EQ(ReadBack(r).Values[3], 0x703u);
    EXPECT_EQ(ReadBack(r).Values[4], 0u);

    // Meter words set in the card model come back through the window.
    card->set_reg(0, 0x5000, 0xCAFE);
    a = Window(0x5000, 1);
    r = Request(h_, IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_REGISTER_WINDOW, &a, 12, 268);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(ReadBack(r).Values[0], 0xCAFEu);

    // Refused: beyond the image, beyond the window, too many words,
    // misaligned, a second window the card does not have, arguments short.
    struct Bad {
        uint32_t index, offset, count;
        size_t args;
    } bad[] = {{0, 0x4FFC, 2, 268}, {0, 0xFFFC, 2, 268}, {0, 0x100, 65, 268},
               {0, 0x102, 1, 268},  {1, 0, 1, 268},      {0, 0x100, 1, 267}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.offset);
        a = Window(b.offset, b.count);
        a.Index = b.index;
        r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_REGISTER_WINDOW, &a, b.args, 0);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, COREIF_RES_FAIL);
    }
}

TEST_F(CoreIfDevice, RegisterValueMidiAndProductInfo) {
    REGISTER_VALUE_ARGS v{0, 61 * 4, 0x5A};
    Reply r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_REGISTER_VALUE, &v, sizeof v, 12);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(CardInSlot(0)->reg(0, 61 * 4), 0x5Au);
    r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_VALUE, &v, sizeof v, 12);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    REGISTER_VALUE_ARGS back;
    std::memcpy(&back, r.data.data(), sizeof back);
    EXPECT_EQ(back.Value, 0x5Au);
    v = {2, 0, 0};  // another kind
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_VALUE, &v, sizeof v, 12).result, COREIF_RES_FAIL);
    v = {1, 0x10000, 0};  // beyond window 0
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_REGISTER_VALUE, &v, sizeof v, 12).result, COREIF_RES_FAIL);

    MIDI_OUT_VALUE_ARGS m{1, 77};
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_MIDI_OUT_VALUE, &m, sizeof m, 0).result, COREIF_RES_OK);
    m = {2, 5};
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_MIDI_OUT_VALUE, &m, sizeof m, 0).result, COREIF_RES_FAIL);
    r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_MIDI_OUT_VALUE, nullptr, 0, 16);
    int32_t settings[2];
    std::memcpy(settings, r.data.data(), sizeof settings);
    EXPECT_EQ(settings[0], -1);
    EXPECT_EQ(settings[1], 77);

    r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_PRODUCT_INFO, nullptr, 0, 276);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.length, 276);
    PRODUCT_INFO info;
    std::memcpy(&info, r.data.data(), sizeof info);
    EXPECT_EQ(info.Base.PID, 0x34393832u);  // "4982"
    EXPECT_NE(info.Name[0], 0);
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_PRODUCT_INFO, nullptr, 0, 275).result, COREIF_RES_FAIL);
}

TEST_F(CoreIfDevice, BufferBelongsToItsHandle) {
    COREIF_BUFFER_DESC desc{};
    desc.Size = 8192;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_COREIF_ALLOC_BUFFER, &desc, sizeof desc, &desc, sizeof desc, &got, nullptr));
    EXPECT_EQ(got, sizeof desc);
    const uint64_t userAddress = desc.UserAddress;
    ASSERT_NE(userAddress, 0u);
    auto* view = reinterpret_cast<uint8_t*>(desc.UserAddress);
    EXPECT_EQ(view[100], 0);
    std::memcpy(view + 100, "abcd", 4);

    COREIF_BUFFER_COPY copy{desc, 100, 4};
    char back[8] = {};
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_COREIF_READ_BUFFER, &copy, sizeof copy, back, sizeof back, &got, nullptr));
    EXPECT_EQ(std::memcmp(back, "abcd", 4), 0);
    std::memcpy(back, "wxyz", 4);
    copy.Offset = 200;
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_COREIF_WRITE_BUFFER, &copy, sizeof copy, back, 4, &got, nullptr));
    EXPECT_EQ(std::memcmp(view + 200, "wxyz", 4), 0);

    // Positions outside the buffer, a length beyond the caller's buffer,
    // an address the driver did not hand out.
    struct Bad {
        uint32_t offset, length;
        DWORD room;
        uint64_t kernel;
    } bad[] = {{8190, 4, 8, desc.KernelAddress}, {0xFFFFFFFF, 2, 8, desc.KernelAddress},
               {0, 8, 4, desc.KernelAddress},    {0, 4, 8, desc.KernelAddress + 16}};
    for (const auto& b : bad) {
        COREIF_BUFFER_COPY c{desc, b.offset, b.length};
        c.Buffer.KernelAddress = b.kernel;
        EXPECT_FALSE(DeviceIoControl(h_, IOCTL_COREIF_READ_BUFFER, &c, sizeof c, back, b.room, &got, nullptr));
    }

    // Another handle may not free it; its own may, once.
    HANDLE other = OpenFirstCard();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(other, IOCTL_COREIF_FREE_BUFFER, &desc, sizeof desc, nullptr, 0, &got, nullptr));
    CloseHandle(other);
    EXPECT_EQ(view[100], 'a');  // the other handle's CLEANUP left it
    EXPECT_TRUE(DeviceIoControl(h_, IOCTL_COREIF_FREE_BUFFER, &desc, sizeof desc, nullptr, 0, &got, nullptr));
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_COREIF_FREE_BUFFER, &desc, sizeof desc, nullptr, 0, &got, nullptr));

    // A memory range the card does not have, or another form of the request.
    for (const auto& range : {std::array<uint32_t, 2>{0, 2}, std::array<uint32_t, 2>{1, 0}}) {
        uint64_t user = 0;
        EXPECT_FALSE(DeviceIoControl(h_, IOCTL_COREIF_MAP_MEMORY_RANGE, const_cast<uint32_t*>(range.data()), 8, &user,
                                     sizeof user, &got, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }

    // One left allocated goes with the handle's CLEANUP (the pool check at
    // shutdown sees it otherwise).
    desc.Size = 4096;
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_COREIF_ALLOC_BUFFER, &desc, sizeof desc, &desc, sizeof desc, &got, nullptr));
}

}  // namespace
