// A card's core-interface handle as a program uses it: the fixed control
// codes, the request channel and the buffers, through the Win32 calls on
// the one-line machine.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/pci.h"
#include "simcard/card.h"
#include "support/spi_hold.h"
#include "support/win32_values.h"
#include "tavrinzx8/card_registers.h"
#include "tavrinzx8/product_info.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/setupapi.h"
#include "base/build_paths.h"

namespace {

constexpr uint16_t kDidi = 0x4982;  // revision 02: starts in firmware-update-only mode

std::vector<std::u16string> CardPaths() { return testmachine::interface_paths(GUID_DEVINTERFACE_COREIF); }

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
        {IOCTL_COREIF_GET, COREIF_REQ_CLOCK_STATES, COREIF_RES_FAIL},  // 912 bytes do not fit in 268
        {IOCTL_COREIF_GET, 84, COREIF_RES_UNSUPPORTED},
        {IOCTL_COREIF_SET, 23, COREIF_RES_FAIL},
        {IOCTL_COREIF_SET, 100, COREIF_RES_ERROR},
        {IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, COREIF_RES_ERROR},  // no such converter
        {IOCTL_COREIF_SET, COREIF_REQ_PCIE_CONFIG_DUMP, COREIF_RES_OK},
        {IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_FW_START, COREIF_RES_OK},  // queued: without an upload it ends with error 1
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

TEST_F(CoreIfDevice, RegisterValueMidiProductInfoAndHardwareIds) {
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

    // The hardware ids as the bus names the card, most specific first, in
    // 512 bytes whatever the room beyond.
    auto config = [&](unsigned offset, unsigned bytes) {
        uint32_t v = 0;
        CardInSlot(0)->config_read(offset, &v, bytes);
        return v;
    };
    auto hex = [](const char* format, uint32_t v) {
        char text[48];
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    const std::string ven = hex("PCI\\VEN_%04X", config(0, 2)), vd = ven + hex("&DEV_%04X", config(2, 2));
    const std::string ss = hex("&SUBSYS_%08X", config(0x2E, 2) << 16 | config(0x2C, 2)), rv = hex("&REV_%02X", config(8, 1));
    const uint32_t cls = config(8, 4) >> 8;
    std::u16string multi;
    for (const std::string& id : {vd + ss + rv, vd + ss, vd + rv, vd, ven + hex("&CC_%06X", cls), hex("PCI\\CC_%04X", cls >> 8)}) {
        multi.append(id.begin(), id.end());
        multi.push_back(0);
    }
    multi.push_back(0);
    ASSERT_LE(multi.size() * 2, 512u);
    std::vector<uint8_t> want(512, 0);
    std::memcpy(want.data(), multi.data(), multi.size() * 2);
    for (size_t room : {512u, 600u}) {
        r = Request(h_, IOCTL_COREIF_GET, COREIF_REQ_HARDWARE_ID, nullptr, 0, room);
        EXPECT_EQ(r.result, COREIF_RES_OK);
        EXPECT_EQ(r.length, 512);
        EXPECT_EQ(r.got, 520u);
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 512), want);
    }
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_HARDWARE_ID, nullptr, 0, 511).result, COREIF_RES_FAIL);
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
    // an id the driver did not hand out.
    struct Bad {
        uint32_t offset, length;
        DWORD room;
        uint64_t kernel;
    } bad[] = {{8190, 4, 8, desc.BufferId}, {0xFFFFFFFF, 2, 8, desc.BufferId},
               {0, 8, 4, desc.BufferId},    {0, 4, 8, desc.BufferId + 16}};
    for (const auto& b : bad) {
        COREIF_BUFFER_COPY c{desc, b.offset, b.length};
        c.Buffer.BufferId = b.kernel;
        EXPECT_FALSE(DeviceIoControl(h_, IOCTL_COREIF_READ_BUFFER, &c, sizeof c, back, b.room, &got, nullptr));
    }

    // Another handle may not read, write or free it; its own may free it, once.
    HANDLE other = OpenFirstCard();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    copy.Offset = 100;
    EXPECT_FALSE(DeviceIoControl(other, IOCTL_COREIF_READ_BUFFER, &copy, sizeof copy, back, 4, &got, nullptr));
    EXPECT_FALSE(DeviceIoControl(other, IOCTL_COREIF_WRITE_BUFFER, &copy, sizeof copy, back, 4, &got, nullptr));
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

// ---------------------------------------------------------------- serial chips and configuration space

// Cards at a revision their model does not list start in firmware-update-
// only mode (as kDidi above): a card whose start fails past its hardware
// start has no interface to open.
constexpr uint16_t kZx8 = 0x4780;  // AK4620, four AES ports (SRC4392s)
constexpr uint16_t kDidiChips = 0x4982;  // ES9840s and ES9026
constexpr int kUpdateOnly = 0x05;
// Converter types of the request.
constexpr int32_t kAk4620 = 1, kEs9026 = 3, kEs9840 = 4;

// A card past its hardware start, its core-interface handle and its model.
class CoreIfChips : public ::testing::Test {
protected:
    void Plug(uint16_t device) {
        ASSERT_EQ(m_.plug(0, device, kUpdateOnly), 0);
        card_ = CardInSlot(0);
        ASSERT_TRUE(card_);
        h_ = OpenFirstCard();
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
        card_->clear_serial_logs();
    }
    void TearDown() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        EXPECT_EQ(m_.shutdown(), "");
    }
    std::string ChipLog() const {
        std::string t;
        for (const auto& w : card_->chip_log())
            t += w.chip + " " + std::to_string(w.page) + " " + std::to_string(w.reg) + " " + std::to_string(w.value) + "\n";
        return t;
    }
    testmachine::Machine m_;
    std::shared_ptr<simcard::Card> card_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

template <class T>
T DataAs(const Reply& r) {
    T t{};
    std::memcpy(&t, r.data.data(), sizeof t);
    return t;
}

TEST_F(CoreIfChips, ConverterRegistersAreWrittenAndReadBackAndAFailingChipAnswersError) {
    Plug(kDidiChips);
    COREIF_CODEC_REG w{kEs9026, 1, 0, 7, 0x42};
    Reply r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, &w, sizeof w, 0);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.got, 8u);
    EXPECT_EQ(ChipLog(), "ES9026 0 7 66\n");
    // Read back on the unlocked code, as the control panel reads it; CS 0
    // is the chip's own address.
    COREIF_CODEC_REG q{kEs9026, 0, 0, 7, 0};
    r = Request(h_, IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_CODEC_REGISTER, &q, sizeof q, 20);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.length, 20);
    const auto back = DataAs<COREIF_CODEC_REG>(r);
    EXPECT_EQ(back.CodecType, kEs9026);
    EXPECT_EQ(back.Reg, 7);
    EXPECT_EQ(back.Val, 0x42);
    // The second ES9840 by its address.
    card_->set_chip_register("ES9840#1", 0, 40, 0x99);
    q = {kEs9840, 0, 0x46, 40, 0};
    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, &q, sizeof q, 20);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(DataAs<COREIF_CODEC_REG>(r).Val, 0x99);

    struct Bad {
        COREIF_CODEC_REG args;
        size_t argLen, room;
        int32_t result;
    } bad[] = {
        {{kEs9026, 0, 0x30, 1, 0}, 20, 20, COREIF_RES_ERROR},  // nobody answers the read
        {{kEs9026, 1, 0x30, 1, 5}, 20, 0, COREIF_RES_ERROR},   // nor the write
        {{kAk4620, 1, 0, 1, 5}, 20, 0, COREIF_RES_ERROR},      // a converter the card lacks
        {{kEs9026, 2, 0, 7, 0}, 20, 20, COREIF_RES_FAIL},      // neither read nor write
        {{kEs9026, 0, 0, 7, 0}, 20, 19, COREIF_RES_FAIL},      // no room for the reply
        {{kEs9026, 1, 0, 7, 0}, 19, 0, COREIF_RES_FAIL},       // arguments short
    };
    card_->clear_serial_logs();
    for (const auto& b : bad) {
        SCOPED_TRACE(::testing::Message() << b.args.CodecType << " write " << b.args.Write << " cs " << b.args.CS);
        r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, &b.args, b.argLen, b.room);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.result, b.result);
        EXPECT_EQ(r.length, 0);
    }
    EXPECT_EQ(ChipLog(), "");
    // A chip bus that never frees its busy bit fails the access too.
    card_->hold_chip_bus_busy(true);
    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CODEC_REGISTER, &w, sizeof w, 0);
    card_->hold_chip_bus_busy(false);
    EXPECT_EQ(r.result, COREIF_RES_ERROR);
}

TEST_F(CoreIfChips, AnSpiMasterHeldElsewhereFailsTheWriteAndTheRelease) {
    Plug(kZx8);
    const COREIF_CODEC_REG w{kAk4620, 1, 0, 2, 77};
    {
        SpiMasterHold flash(0);
        ASSERT_TRUE(flash.held());
        EXPECT_EQ(Request(h_, IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_CODEC_REGISTER, &w, sizeof w, 0).result,
                  COREIF_RES_ERROR);
        EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_RELEASE, nullptr, 0, 0).result, COREIF_RES_FAIL);
        EXPECT_EQ(ChipLog(), "");
    }
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_RELEASE, nullptr, 0, 0).result, COREIF_RES_OK);
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_CODEC_REGISTER, &w, sizeof w, 0).result, COREIF_RES_OK);
    EXPECT_EQ(ChipLog(), "AK4620 0 2 77\n");
}

TEST_F(CoreIfChips, ChannelStatusBytesAreWrittenUnderTheirMaskAndReadFromTheReceiver) {
    Plug(kZx8);
    auto transmitted = [&](unsigned reg) {
        std::string t;
        for (const auto& w : card_->chip_log())
            if (w.chip == "SRC4392#2" && w.page == 2 && w.reg == reg) t += std::to_string(w.value) + " ";
        return t;
    };
    // The low nibble of byte 1, then the high one over what the first
    // write left.
    COREIF_CHIP_REG a{1, 2, 1, 0x0F, 0x05, 0};
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CHIP_REGISTER, &a, sizeof a, 0).result, COREIF_RES_OK);
    a = {1, 2, 1, 0xF0, 0x20, 0};
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CHIP_REGISTER, &a, sizeof a, 0).result, COREIF_RES_OK);
    EXPECT_EQ(transmitted(2), "5 37 ");  // left: 0x05, 0x25
    EXPECT_EQ(transmitted(3), "5 37 ");  // right
    // The last register pair the port shadows.
    a = {1, 2, 47, 0xFF, 0x5A, 0};
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CHIP_REGISTER, &a, sizeof a, 0).result, COREIF_RES_OK);
    EXPECT_EQ(transmitted(94) + transmitted(95), "90 90 ");

    // A read returns the received byte of both channels, left high.
    ASSERT_TRUE(card_->set_chip_register("SRC4392#3", 1, 18, 0xAB));
    ASSERT_TRUE(card_->set_chip_register("SRC4392#3", 1, 19, 0xCD));
    a = {0, 3, 9, 0x7F, 0, 0};
    Reply r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CHIP_REGISTER, &a, sizeof a, 20);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.length, 20);
    const auto back = DataAs<COREIF_CHIP_REG>(r);
    EXPECT_EQ(back.Chip, 3);
    EXPECT_EQ(back.Reg, 9);
    EXPECT_EQ(back.Mask, 0x7F);
    EXPECT_EQ(back.Data, 0xABCD);

    struct Bad {
        COREIF_CHIP_REG args;
        size_t argLen, room;
    } bad[] = {
        {{2, 0, 1, 0xFF, 1, 0}, 20, 20},   // another kind
        {{1, 4, 1, 0xFF, 1, 0}, 20, 0},    // a port the card lacks
        {{0, 8, 1, 0xFF, 0, 0}, 20, 20},   // beyond the eight ports
        {{1, -1, 1, 0xFF, 1, 0}, 20, 0},   //
        {{1, 0, 48, 0xFF, 1, 0}, 20, 0},   // beyond the shadowed pairs
        {{0, 0, -1, 0xFF, 0, 0}, 20, 20},  //
        {{0, 0, 1, 0xFF, 0, 0}, 20, 19},   // a read without room
        {{1, 0, 1, 0xFF, 1, 0}, 19, 0},    // arguments short
    };
    card_->clear_serial_logs();
    for (const auto& b : bad) {
        SCOPED_TRACE(::testing::Message() << "kind " << b.args.Kind << " chip " << b.args.Chip << " reg " << b.args.Reg);
        r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_CHIP_REGISTER, &b.args, b.argLen, b.room);
        EXPECT_EQ(r.result, COREIF_RES_FAIL);
        EXPECT_EQ(r.length, 0);
    }
    EXPECT_TRUE(card_->spi_log().empty());
}

TEST_F(CoreIfChips, AnSpiTransferSendsTheRecordsBitsAndReturnsTheReceivedOnes) {
    Plug(kZx8);
    // An SRC4392 register read: 16 bits out, 16 in (the register and the next).
    ASSERT_TRUE(card_->set_chip_register("SRC4392#1", 0, 19, 0xA5));
    ASSERT_TRUE(card_->set_chip_register("SRC4392#1", 0, 20, 0x3C));
    COREIF_SPI_XFER x{};
    x.Device = zx8reg::kSpiSrc4392First + 1;
    x.ReadBits = 16;
    x.WriteBits = 16;
    std::memset(x.Receive, 0x77, sizeof x.Receive);
    const uint32_t command = (19 | 0x80) << 8;
    std::memcpy(x.Send, &command, 4);
    Reply r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_TRANSFER, &x, sizeof x, 268);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.length, 268);
    auto back = DataAs<COREIF_SPI_XFER>(r);
    EXPECT_EQ(back.Device, x.Device);
    uint32_t word = 0;
    std::memcpy(&word, back.Receive, 4);
    EXPECT_EQ(word, 0xA53Cu);
    EXPECT_EQ(back.Receive[4], 0x77);  // beyond the bits read: the argument's bytes
    EXPECT_EQ(std::memcmp(back.Send, x.Send, sizeof x.Send), 0);
    auto log = card_->spi_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].chip_select, x.Device);
    EXPECT_EQ(log[0].write_bits, 16u);
    EXPECT_EQ(log[0].written, std::vector<uint32_t>{0x93000000u});
    EXPECT_EQ(log[0].read, std::vector<uint32_t>{0xA53Cu});

    // The whole send area to the flash, 40 bits back (erased bytes).
    x = {};
    x.Device = zx8reg::kSpiFlash;
    x.WriteBits = 1024;
    x.ReadBits = 40;
    std::vector<uint32_t> words(32);
    for (uint32_t i = 0; i < 32; ++i) words[i] = 0x01000000u * (i + 1) + i;
    std::memcpy(x.Send, words.data(), sizeof x.Send);
    card_->clear_serial_logs();
    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_TRANSFER, &x, sizeof x, 268);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    back = DataAs<COREIF_SPI_XFER>(r);
    uint32_t in[2];
    std::memcpy(in, back.Receive, sizeof in);
    EXPECT_EQ(in[0], 0xFFFFFFFFu);
    EXPECT_EQ(in[1], 0xFFu);
    log = card_->spi_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].written, words);

    // Refused: more bits than an area holds, nothing to send, a short
    // record or reply, the master held by another user.
    struct Bad {
        uint32_t readBits, writeBits;
        size_t argLen, room;
    } bad[] = {{1025, 8, 268, 268}, {8, 1025, 268, 268}, {8, 0, 268, 268}, {8, 8, 267, 268}, {8, 8, 268, 267}};
    card_->clear_serial_logs();
    for (const auto& b : bad) {
        SCOPED_TRACE(::testing::Message() << b.readBits << " " << b.writeBits << " " << b.argLen << " " << b.room);
        x.ReadBits = b.readBits;
        x.WriteBits = b.writeBits;
        r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_TRANSFER, &x, b.argLen, b.room);
        EXPECT_EQ(r.result, COREIF_RES_FAIL);
        EXPECT_EQ(r.length, 0);
    }
    x.ReadBits = 8;
    x.WriteBits = 8;
    {
        SpiMasterHold flash(0);
        ASSERT_TRUE(flash.held());
        EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_SPI_TRANSFER, &x, sizeof x, 268).result, COREIF_RES_FAIL);
    }
    EXPECT_TRUE(card_->spi_log().empty());
    // Each transfer released the master: another user may claim it.
    SpiMasterHold after(0);
    EXPECT_TRUE(after.held());
}

std::string Golden(const char* name) {
    std::ifstream in(std::filesystem::path(base::build_path("TAVRINZX8_TEST_DATA")) / name);
    std::string t, line;
    while (std::getline(in, line))
        if (!line.empty()) t += line + "\n";
    return t;
}

TEST(CoreIfConverters, ReinitialisingRunsTheirSetUpAgain) {
    struct Case {
        uint16_t device;
        std::string chips;
    };
    const Case cases[] = {{kDidiChips, Golden("didi_start.chips")}, {kZx8, "AK4620 0 2 77\nAK4620 0 1 3\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_FALSE(c.chips.empty());
        testmachine::Machine m;
        ASSERT_EQ(m.plug(0, c.device, kUpdateOnly), 0);
        auto card = CardInSlot(0);
        HANDLE h = OpenFirstCard();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        card->clear_serial_logs();
        card->set_reg(0, zx8reg::kConverterReset * 4, 0xF);
        card->set_reg(0, zx8reg::kConverterControl * 4, 0);
        const Reply r = Request(h, IOCTL_COREIF_SET, COREIF_REQ_CODEC_REINIT, nullptr, 0, 0);
        EXPECT_EQ(r.result, COREIF_RES_OK);
        std::string log;
        for (const auto& w : card->chip_log())
            log += w.chip + " " + std::to_string(w.page) + " " + std::to_string(w.reg) + " " + std::to_string(w.value) + "\n";
        EXPECT_EQ(log, c.chips);
        if (c.device == kZx8) {
            EXPECT_EQ(card->reg(0, zx8reg::kConverterReset * 4), 0x2u);  // out of reset, running
        }
        CloseHandle(h);
        EXPECT_EQ(m.shutdown(), "");
    }
}

TEST_F(CoreIfChips, TheConfigurationRequestsReadTheFieldsAndSetUpPciExpress) {
    const uint32_t control = 0x2030;
    ASSERT_EQ(SetMachineValueWin32(u"SYSTEM\\CurrentControlSet\\Services\\tavrinzx8\\parameters",
                                   u"pcicfg_DeviceControl", REG_DWORD, &control, 4),
              0);
    Plug(kZx8);
    uint8_t before[256], after[256];
    card_->config_read(0, before, sizeof before);
    Reply r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_PCIE_CONFIG_DUMP, nullptr, 0, 16);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    EXPECT_EQ(r.got, 8u);
    card_->config_read(0, after, sizeof after);
    EXPECT_EQ(std::memcmp(before, after, sizeof after), 0);

    r = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_PCIE_CONFIG_INIT, nullptr, 0, 0);
    EXPECT_EQ(r.result, COREIF_RES_OK);
    card_->config_read(0, after, sizeof after);
    EXPECT_EQ(after[96] | after[97] << 8, 0x2030);
    const int link = before[104] | before[105] << 8;
    EXPECT_NE(link & 3, 0);  // the model's ASPM bits, so that their clearing shows
    EXPECT_EQ(after[104] | after[105] << 8, (link & ~3) | 0x40);
}

}  // namespace
