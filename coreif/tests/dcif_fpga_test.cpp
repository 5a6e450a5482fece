// Request 70 after a new image went into the card's flash: the FPGA reloads,
// the card is identified and started again with its PCI configuration
// restored, and the library reports the reset and the re-initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "coreif/dcif.h"
#include "kernel/pci.h"
#include "simcard/card.h"
#include "simcard/flash.h"
#include "support/card_probe.h"
#include "tavrinzx8/coreif.h"
#include "tavrinzx8/product_info.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDidi = 0x4982;  // revision 02: firmware-update-only; 01 a listed revision

// Null comes back both when no function sits in the slot and when the one there is not a simulated
// card, because the dynamic cast yields null for other types. The result shares ownership, so a
// caller holding it keeps the card object alive.
std::shared_ptr<simcard::Card> CardInSlot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

// Gathers the library's notifications for the tests. One mutex guards both lists, which grow
// together, so the same index in each belongs to the same event. Nothing is ever removed, so a
// test that wants only recent events must remember how many there were before.
class Events {
public:
    // The registered user pointer is the Events object itself, so that object has to outlive the
    // registration. The card information is copied under the lock, which lets tests read it after
    // the callback has returned.
    static void Callback(void* user, DCIF_HCARD, DWORD event, const DCIF_CARD_INFO* info) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> g(self->mutex_);
        self->codes_.push_back(event);
        self->infos_.push_back(*info);
        self->changed_.notify_all();
    }
    // Matches against the whole history, not just new arrivals: a code recorded before the call
    // returns true at once. Otherwise it sleeps until a callback signals, and gives false after
    // five seconds.
    bool wait(DWORD code) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, 5s, [&] {
            for (DWORD c : codes_)
                if (c == code) return true;
            return false;
        });
    }
    std::vector<DWORD> codes() {
        std::lock_guard<std::mutex> g(mutex_);
        return codes_;
    }
    // Needs at least one recorded event, since back() on an empty vector is undefined; call it
    // after a successful wait().
    DCIF_CARD_INFO last() {
        std::lock_guard<std::mutex> g(mutex_);
        return infos_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DWORD> codes_;
    std::vector<DCIF_CARD_INFO> infos_;
};

// Collects the paths of the present interfaces and opens the one at the given place in enumeration
// order. With too few interfaces it returns INVALID_HANDLE_VALUE, as a failed CreateFileW does, so
// callers have one value to check. The caller closes the handle.
HANDLE OpenCard(unsigned index = 0) {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COREIF, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COREIF, i, &d); ++i) {
        DWORD need = 0;
        // This first call has no buffer and is expected to fail; it only reports the needed size.
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        // The size of the fixed structure is required here, not that of the whole buffer, or the
        // call rejects it.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr))
            paths.emplace_back(reinterpret_cast<const char16_t*>(detail->DevicePath));
    }
    SetupDiDestroyDeviceInfoList(set);
    if (paths.size() <= index) return INVALID_HANDLE_VALUE;
    return CreateFileW(reinterpret_cast<LPCWSTR>(paths[index].c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The "State" values of the first card: its product information and the
// start's result.
struct CardState {
    PRODUCT_INFO_BASE info{};
    int32_t initMinor = 0;
};
// Whatever cannot be read stays zero. The tests expect a non-zero build and a start result of 1 or
// -38, so a missing key or value shows up as a mismatch.
CardState ReadState() {
    CardState out;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COREIF, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COREIF, 0, &d)) {
        HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &d, 0, KEY_READ);
        HKEY state = nullptr;
        // SetupDiOpenDeviceInterfaceRegKey reports failure as INVALID_HANDLE_VALUE, not null,
        // hence this comparison here and again before closing.
        if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) &&
            RegOpenKeyExW(key, u"State", 0, KEY_READ, &state) == ERROR_SUCCESS) {
            DWORD type = 0, size = sizeof out.info;
            RegQueryValueExW(state, u"ProductInfo", nullptr, &type, reinterpret_cast<BYTE*>(&out.info), &size);
            // The size is both input and output, and the previous query has overwritten it, so it
            // must be set again for the 4-byte value.
            size = sizeof out.initMinor;
            RegQueryValueExW(state, u"InitMinor", nullptr, &type, reinterpret_cast<BYTE*>(&out.initMinor), &size);
            RegCloseKey(state);
        }
        if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Sends the 4-byte request id and returns the result from the first 4 bytes of the answer; the
// payload starts at byte 8. With room 12 the buffer is 20 bytes and the reply gets the last 12,
// zero where the driver wrote nothing. If DeviceIoControl itself fails, the result is 0x7FFFFFFF
// and the reply is left untouched.
int32_t Request(HANDLE h, DWORD code, int32_t id, std::vector<uint8_t>* reply = nullptr, size_t room = 0) {
    std::vector<uint8_t> out(8 + room, 0);
    DWORD got = 0;
    if (!DeviceIoControl(h, code, &id, 4, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return 0x7FFFFFFF;
    int32_t result;
    std::memcpy(&result, out.data(), 4);
    if (reply) reply->assign(out.begin() + 8, out.end());
    return result;
}

// The configuration fields the reset loses.
std::vector<uint8_t> SavedConfig(simcard::Card& card) {
    std::vector<uint8_t> bytes;
    // Each pair is an offset and a length. The fields are joined in this fixed order into 2 + 8 +
    // 1 + 4 + 2 = 17 bytes, so two snapshots are equal only if every field is.
    for (auto [offset, length] : {std::pair{4u, 2u}, {16u, 8u}, {60u, 1u}, {100u, 4u}, {104u, 2u}}) {
        std::vector<uint8_t> field(length);
        card.config_read(offset, field.data(), length);
        bytes.insert(bytes.end(), field.begin(), field.end());
    }
    return bytes;
}

// The body after the head is pseudo-random but seeded with the build number, so one build always
// gives the same image and different builds differ in content too.
void Flash(simcard::Card& card, uint32_t build, uint8_t revision) {
    std::vector<uint8_t> image = simcard::FpgaImage::head(build, revision);
    std::mt19937 rng(build);
    for (int i = 0; i < 4096; ++i) image.push_back(static_cast<uint8_t>(rng()));
    card.with_flash([&](simcard::FlashChip& f) { f.load(0, image); });
}

class FpgaReinit : public ::testing::Test {
protected:
    void SetUp() override {
        // The card starts with revision 02, the firmware-update-only one, which is why a
        // re-initialisation without a newly flashed image ends in -38 in the tests below.
        ASSERT_EQ(m_.plug(0, kDidi, 0x02), 0);
        card_ = CardInSlot(0);
        ASSERT_TRUE(card_);
        DWORD version = 0;
        ASSERT_EQ(dcif_Init(&version), DCIF_OK);
        ASSERT_EQ(dcif_RegisterCallback(Events::Callback, &events_, 0), DCIF_OK);
        h_ = OpenCard();
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so the handle may never have been
        // opened. The rest undoes SetUp in reverse: the callback goes before the library is
        // closed, and the fixture's card reference before the machine shuts down.
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        EXPECT_EQ(dcif_UnregisterCallback(Events::Callback, &events_), DCIF_OK);
        EXPECT_EQ(dcif_Done(), DCIF_OK);
        card_.reset();
        EXPECT_EQ(m_.shutdown(), "");
    }
    testmachine::Machine m_;
    std::shared_ptr<simcard::Card> card_;
    Events events_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The image's revision decides how the card starts again: in
// firmware-update-only mode again (an unlisted revision), or through its
// hardware start (a listed one).
TEST_F(FpgaReinit, TheCardReloadsItsNewBuildAndStartsAgain) {
    struct Case {
        uint8_t revision;
        uint32_t build;
    } cases[] = {{0x02, 0x20260707}, {0x01, 0x20260808}};
    // Both rounds use the same card, so the second starts from the update-only state the first
    // left behind and shows the step from there to a full start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        const std::vector<uint8_t> config = SavedConfig(*card_);
        Flash(*card_, c.build, c.revision);
        // Marks where this round's events begin, so the comparison at the end leaves out earlier
        // ones.
        const size_t before = events_.codes().size();
        const uint64_t frames = card_->dma_frames();
        const int32_t result = Request(h_, IOCTL_COREIF_SET, COREIF_REQ_REINIT);
        if (c.revision == 0x02) {
            EXPECT_EQ(result, -38);  // a revision that needs an update: the card waits for one
        } else {
            EXPECT_EQ(result, 1);
            // The restart's interrupt test ran the reloaded card's DMA.
            EXPECT_GT(card_->dma_frames(), frames);
        }
        // The start's outcome must agree in three places: the request's answer, the driver's own
        // record and the registry value.
        EXPECT_EQ(CardStartResult(0), result);
        EXPECT_EQ(card_->mmio_read(0, simcard::Card::kFpgaBuildOffset, 4), c.build);
        EXPECT_EQ(SavedConfig(*card_), config) << "the PCI configuration is restored";
        const CardState state = ReadState();
        EXPECT_EQ(state.info.BID, c.build);
        EXPECT_EQ(state.initMinor, result);
        std::vector<uint8_t> reply;
        ASSERT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_PRODUCT_INFO, &reply, sizeof(PRODUCT_INFO)), COREIF_RES_OK);
        PRODUCT_INFO product;
        std::memcpy(&product, reply.data(), sizeof product);
        EXPECT_EQ(product.Base.BID, c.build);
        // The revision is reported as two ASCII digits with the tens in the higher byte: revision
        // 1 is "01", 0x30 then 0x31, giving 0x3031.
        EXPECT_EQ(product.Base.RID, c.revision == 1 ? 0x3031u : 0x3032u);
        // The reset's event, then (when the start succeeded) the re-initialisation's.
        ASSERT_TRUE(events_.wait(dcifev_pnp_HwUnAvailable));
        if (result == 1) {
            ASSERT_TRUE(events_.wait(dcifev_pnp_HwAvailable));
            EXPECT_EQ(events_.last().ProductInfo.BID, c.build);
        }
        const std::vector<DWORD> codes = events_.codes();
        // Comparing the whole slice also catches a surplus, repeated or misordered event: the
        // first round must give one event, the second exactly two.
        std::vector<DWORD> raised(codes.begin() + static_cast<long>(before), codes.end());
        std::vector<DWORD> want{dcifev_pnp_HwUnAvailable};
        if (result == 1) want.push_back(dcifev_pnp_HwAvailable);
        EXPECT_EQ(raised, want);
    }
}

TEST_F(FpgaReinit, AnOpenPairRefusesTheResetAndNoRegisterIsWritten) {
    ASSERT_TRUE(SetCardPairOpen(0, true));
    // Counted after the pair is opened, so writes made by opening it do not matter.
    const uint64_t writes = card_->write_count();
    const std::vector<uint8_t> config = SavedConfig(*card_);
    for (int32_t id : {COREIF_REQ_REINIT, COREIF_REQ_FPGA_RESET, COREIF_REQ_FPGA_REINIT}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, id), -6);
    }
    EXPECT_EQ(card_->write_count(), writes);
    EXPECT_EQ(SavedConfig(*card_), config);
    ASSERT_TRUE(SetCardPairOpen(0, false));
}

TEST_F(FpgaReinit, ResetAndReinitOnTheirOwnKeepTheirOrder) {
    // Without a reset there is nothing to re-initialise.
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_FPGA_REINIT), -11);
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_FPGA_RESET), 1);
    EXPECT_TRUE(card_->fpga_in_reset());
    // A second reset would lose the saved configuration: refused, nothing written.
    const uint64_t writes = card_->write_count();
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_FPGA_RESET), -11);
    EXPECT_EQ(card_->write_count(), writes);
    // The status poll on the unlocked channel still answers meanwhile.
    std::vector<uint8_t> reply;
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_FW_STATUS, &reply, 12), COREIF_RES_OK);
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_FPGA_REINIT), -38);  // still firmware-update-only
    EXPECT_FALSE(card_->fpga_in_reset());
    // The re-initialisation above used up the reset although it answered -38, so another one is
    // refused again.
    EXPECT_EQ(Request(h_, IOCTL_COREIF_SET, COREIF_REQ_FPGA_REINIT), -11);
    // The re-built card serves requests.
    EXPECT_EQ(Request(h_, IOCTL_COREIF_GET, COREIF_REQ_PRODUCT_INFO, &reply, sizeof(PRODUCT_INFO)), COREIF_RES_OK);
}

// Status polls on the unlocked channel while request 70 tears the card's
// context down and builds a new one: each is answered from a live context
// or refused, never from the one that went.
TEST_F(FpgaReinit, UnlockedPollsRacingTheReinitReachOnlyALiveCard) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0};
    std::thread poller([&] {
        // The poller opens a handle of its own, independent of the one the main thread uses for
        // the re-initialisations.
        const HANDLE h = OpenCard();
        while (!stop) {
            std::vector<uint8_t> reply;
            const int32_t r = Request(h, IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_FW_STATUS, &reply, 12);
            if (r == COREIF_RES_OK) {
                uint32_t state;
                std::memcpy(&state, reply.data(), 4);
                // A status outside 1 to 7 cannot come from a live context, so the process stops at
                // once on the polling thread.
                if (state == 0 || state > 7) std::abort();
                ++answered;
            } else {
                ++refused;
            }
        }
        CloseHandle(h);
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(h_, IOCTL_COREIF_SET_UNLOCKED, COREIF_REQ_REINIT), -38);
    // The thread uses this function's locals by reference, so it must be stopped and joined before
    // they go. The loop above uses EXPECT, which does not return early and skip the join.
    stop = true;
    poller.join();
    // Without one answered poll the test would have checked no status at all. Refusals are allowed
    // in any number.
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
