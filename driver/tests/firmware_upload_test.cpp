// The firmware upload as the control panel drives it, through the Win32
// calls on the one-line machine: header, records, start and status polls on
// the unlocked channel, against the card model's flash chips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/pci.h"
#include "simcard/card.h"
#include "simcard/flash.h"
#include "support/card_probe.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "machine/clock.h"

namespace {

constexpr uint16_t kDidi = 0x4982;   // one window: the DataFlash; revision 02 starts for updates only
constexpr uint16_t kPexil = 0x8320;  // two windows: the NOR flash; revision 01 starts for updates only
constexpr uint32_t kHex = 1, kRaw = 2;

std::shared_ptr<simcard::Card> CardInSlot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return std::dynamic_pointer_cast<simcard::Card>(s.function);
    return nullptr;
}

std::vector<uint8_t> FlashOf(simcard::Card& card) {
    std::vector<uint8_t> out;
    card.with_flash([&](simcard::FlashChip& f) { out = f.contents(); });
    return out;
}

// A configuration image: the head the FPGA reads, then random bitstream.
std::vector<uint8_t> Image(size_t bytes, uint32_t build, uint8_t revision, unsigned seed = 1) {
    std::vector<uint8_t> image = simcard::FpgaImage::head(build, revision);
    std::mt19937 rng(seed);
    while (image.size() < bytes) image.push_back(static_cast<uint8_t>(rng()));
    image.resize(bytes);
    return image;
}

std::string Record(uint8_t type, uint16_t offset, const uint8_t* data, size_t n) {
    char text[16];
    std::string r = ":";
    unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(n), offset, type);
    r += text;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        r += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return r + text;
}

// Intel HEX records of an image: an extended linear address record at
// every 64 KiB, data records of up to `per` bytes, the end record.
std::vector<std::string> HexRecords(const std::vector<uint8_t>& image, size_t per = 32) {
    std::vector<std::string> out;
    for (size_t at = 0; at < image.size();) {
        if (at % 0x10000 == 0) {
            const uint8_t upper[2] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)};
            out.push_back(Record(4, 0, upper, 2));
        }
        const size_t n = std::min({per, image.size() - at, 0x10000 - at % 0x10000});
        out.push_back(Record(0, static_cast<uint16_t>(at & 0xFFFF), image.data() + at, n));
        at += n;
    }
    out.push_back(Record(1, 0, nullptr, 0));
    return out;
}

struct Status {
    uint32_t state = 0, error = 0, progress = 0;
    bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Status& s) {
    return o << "{" << s.state << ", " << s.error << ", " << s.progress << "}";
}

// The control panel's side of one card's handle.
class Panel {
public:
    explicit Panel(unsigned index = 0) {
        auto paths = testmachine::interface_paths(GUID_DEVINTERFACE_COREIF);
        if (paths.size() > index)
            h_ = CreateFileW(reinterpret_cast<LPCWSTR>(paths[index].c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    }
    ~Panel() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool open() const { return h_ != INVALID_HANDLE_VALUE; }

    // Request 64 or 65 with the block: the result; *error the replied error.
    int32_t block(int32_t id, const void* data, uint32_t length, uint32_t* error) {
        COREIF_FW_BLOCK b{};
        b.Address = reinterpret_cast<uintptr_t>(data);
        b.Length = length;
        b.Error = 0xEEEE;
        std::vector<uint8_t> reply;
        const int32_t r = request(IOCTL_COREIF_SET, id, &b, sizeof b, 16, &reply);
        if (r == COREIF_RES_OK && reply.size() >= 16) std::memcpy(error, reply.data() + 12, 4);
        return r;
    }
    uint32_t header(uint32_t type) {
        uint32_t e = 0xEEEE;
        EXPECT_EQ(block(COREIF_REQ_FW_HEADER, &type, 4, &e), COREIF_RES_OK);
        return e;
    }
    uint32_t data(const void* bytes, size_t n) {
        uint32_t e = 0xEEEE;
        EXPECT_EQ(block(COREIF_REQ_FW_DATA, bytes, static_cast<uint32_t>(n), &e), COREIF_RES_OK);
        return e;
    }
    uint32_t data(const std::string& text) { return data(text.data(), text.size()); }
    // The records; the first nonzero error.
    uint32_t records(const std::vector<std::string>& records) {
        for (const auto& r : records)
            if (uint32_t e = data(r)) return e;
        return 0;
    }
    // Request 67: the result; *error the replied value.
    int32_t start(uint32_t* error = nullptr) {
        const uint32_t value = 0;
        std::vector<uint8_t> reply;
        const int32_t r = request(IOCTL_COREIF_SET, COREIF_REQ_FW_START, &value, 4, 4, &reply);
        if (error && reply.size() >= 4) std::memcpy(error, reply.data(), 4);
        return r;
    }
    Status status() {
        std::vector<uint8_t> reply;
        Status s;
        EXPECT_EQ(request(IOCTL_COREIF_GET_UNLOCKED, COREIF_REQ_FW_STATUS, nullptr, 0, 12, &reply), COREIF_RES_OK);
        if (reply.size() >= 12) std::memcpy(&s, reply.data(), 12);
        return s;
    }
    // Polls until the job finished; every status seen (in order).
    std::vector<Status> wait_finished() {
        std::vector<Status> seen;
        for (int i = 0; i < 200000; ++i) {
            const Status s = status();
            if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
            if (s.state == 7) break;
            machine::clock().sleep_for(std::chrono::milliseconds(1));
        }
        return seen;
    }
    int32_t request(DWORD code, int32_t id, const void* args, size_t argLen, size_t room, std::vector<uint8_t>* reply) {
        std::vector<uint8_t> in(4 + argLen);
        std::memcpy(in.data(), &id, 4);
        if (argLen) std::memcpy(in.data() + 4, args, argLen);
        std::vector<uint8_t> out(8 + room, 0);
        DWORD got = 0;
        if (!DeviceIoControl(h_, code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                             static_cast<DWORD>(out.size()), &got, nullptr))
            return 0x7FFFFFFF;
        int32_t result, length;
        std::memcpy(&result, out.data(), 4);
        std::memcpy(&length, out.data() + 4, 4);
        if (reply) reply->assign(out.begin() + 8, out.begin() + 8 + std::min<size_t>(room, std::max(length, 0)));
        return result;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Every status the job showed: states in order, progress never back within one.
void ExpectOrderly(const std::vector<Status>& seen) {
    for (size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << seen[i - 1] << " -> " << seen[i]);
        EXPECT_GE(seen[i].state, seen[i - 1].state);
        if (seen[i].state == seen[i - 1].state) {
            EXPECT_GE(seen[i].progress, seen[i - 1].progress);
        }
    }
}

struct Target {
    const char* name;
    uint16_t device;
    int revision;
    uint32_t page;
};
const Target kTargets[] = {{"dataflash", kDidi, 0x02, 264}, {"nor", kPexil, 0x01, 256}};

class FirmwareUpload : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.plug(0, GetParam().device, GetParam().revision), 0);
        card_ = CardInSlot(0);
        ASSERT_TRUE(card_);
        panel_ = std::make_unique<Panel>();
        ASSERT_TRUE(panel_->open());
        hold_ = CardTimerHold(0);
        ASSERT_GE(hold_, 0);
    }
    void TearDown() override {
        panel_.reset();
        card_.reset();
        EXPECT_EQ(m_.shutdown(), "");
    }
    // A whole upload of the image in HEX; the statuses the job showed.
    std::vector<Status> upload(const std::vector<uint8_t>& image) {
        EXPECT_EQ(panel_->header(kHex), 0u);
        EXPECT_EQ(panel_->records(HexRecords(image)), 0u);
        EXPECT_EQ(panel_->start(), COREIF_RES_OK);
        return panel_->wait_finished();
    }
    void expect_flashed(const std::vector<uint8_t>& image) {
        const std::vector<uint8_t> flash = FlashOf(*card_);
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash differs from the image";
        // The rest of the last page and the page behind it hold erased bytes.
        const size_t end = (image.size() / GetParam().page + 2) * GetParam().page;
        for (size_t i = image.size(); i < end && i < flash.size(); ++i) ASSERT_EQ(flash[i], 0xFF) << i;
    }
    testmachine::Machine m_;
    std::shared_ptr<simcard::Card> card_;
    std::unique_ptr<Panel> panel_;
    long hold_ = 0;
};

TEST_P(FirmwareUpload, TheControlPanelsSequenceFlashesTheImageByteForByte) {
    EXPECT_EQ(panel_->status(), (Status{1, 0, 100}));
    // 80 KiB and a bit: the data runs across the 64 KiB boundary.
    const std::vector<uint8_t> image = Image(0x14000 + 77, 0x20260101, 0x01);
    EXPECT_EQ(panel_->header(kHex), 0u);
    EXPECT_EQ(panel_->status(), (Status{2, 0, 100}));
    EXPECT_EQ(CardTimerHold(0), hold_ + 1);  // the periodic timer leaves the card alone meanwhile
    EXPECT_EQ(panel_->records(HexRecords(image)), 0u);
    EXPECT_EQ(panel_->status(), (Status{3, 0, 0}));
    const int64_t started = machine::clock().uptime_ns();
    EXPECT_EQ(panel_->start(), COREIF_RES_OK);
    const std::vector<Status> seen = panel_->wait_finished();
    ExpectOrderly(seen);
    EXPECT_EQ(seen.back(), (Status{7, 0, 100}));
    // Every page's program kept the chip busy, and the job waited it out
    // (a command sent to a busy chip is lost, and the flash would differ).
    simcard::FlashChip::Timing timing{};
    card_->with_flash([&](simcard::FlashChip& f) { timing = f.timing(); });
    ASSERT_GT(timing.program_ns, 0);
    const int64_t pages = static_cast<int64_t>(image.size() / GetParam().page + 1);
    EXPECT_GE(machine::clock().uptime_ns() - started, pages * timing.program_ns);
    expect_flashed(image);
    EXPECT_EQ(CardTimerHold(0), hold_);
}

TEST_P(FirmwareUpload, RawChunksFlashTheImageToo) {
    const std::vector<uint8_t> image = Image(3000, 0x20260102, 0x01);
    EXPECT_EQ(panel_->header(kRaw), 0u);
    for (size_t at = 0; at < image.size(); at += 255)
        ASSERT_EQ(panel_->data(image.data() + at, std::min<size_t>(255, image.size() - at)), 0u);
    EXPECT_EQ(panel_->start(), COREIF_RES_OK);
    EXPECT_EQ(panel_->wait_finished().back(), (Status{7, 0, 100}));
    expect_flashed(image);
}

// Each fault ends the upload with its error and releases the timer hold;
// with the fault gone a fresh upload succeeds.
TEST_P(FirmwareUpload, FaultsEndWithTheirErrorAndARetrySucceeds) {
    const std::vector<uint8_t> image = Image(0x11000, 0x20260103, 0x01);
    using Fault = std::function<void(simcard::FlashChip&)>;
    struct Case {
        const char* what;
        Fault fault;
        uint32_t error;
        bool statusRegister;  // only the NOR flash reports errors in its status
    } cases[] = {
        {"another JEDEC id", [](simcard::FlashChip& f) { f.set_jedec_override(0xC22018FFu); }, 13, false},
        {"a chip that stays busy", [](simcard::FlashChip& f) { f.hold_busy(true); }, 11, false},
        {"a bit that reads flipped", [](simcard::FlashChip& f) { f.flip_bit_on_read(0x10003); }, 14, false},
        {"an erase the status reports failed", [](simcard::FlashChip& f) { f.fail_next_step(0x20); }, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.statusRegister && GetParam().page != 256) continue;
        card_->with_flash(c.fault);
        const std::vector<Status> seen = upload(image);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().state, 7u);
        EXPECT_EQ(seen.back().error, c.error);
        EXPECT_EQ(CardTimerHold(0), hold_);
        card_->with_flash([](simcard::FlashChip& f) {
            f.set_jedec_override(std::nullopt);
            f.hold_busy(false);
            f.flip_bit_on_read(std::nullopt);
        });
        const std::vector<Status> retry = upload(image);
        EXPECT_EQ(retry.back(), (Status{7, 0, 100}));
        EXPECT_EQ(CardTimerHold(0), hold_);
        expect_flashed(image);
    }
}

TEST_P(FirmwareUpload, AHeaderWhileTheJobRunsIsRefusedAndTheJobGoesOn) {
    // Large enough that the programming is seen.
    const std::vector<uint8_t> image = Image(GetParam().page == 256 ? 1u << 20 : 400000, 0x20260104, 0x01);
    ASSERT_EQ(panel_->header(kRaw), 0u);
    ASSERT_EQ(panel_->data(image.data(), image.size()), 0u);
    ASSERT_EQ(panel_->start(), COREIF_RES_OK);
    EXPECT_EQ(panel_->start(), COREIF_RES_ERROR) << "a second start while the job runs is not queued";
    Status s;
    for (int i = 0; i < 100000 && (s = panel_->status()).state < 5; ++i) machine::clock().sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s.state, 5u) << s;
    EXPECT_EQ(panel_->header(kHex), 1u);
    EXPECT_EQ(panel_->data(":00000001FF"), 1u);
    EXPECT_GE(panel_->status().state, 5u);  // untouched
    const std::vector<Status> seen = panel_->wait_finished();
    EXPECT_EQ(seen.back(), (Status{7, 0, 100}));
    expect_flashed(image);
    EXPECT_EQ(CardTimerHold(0), hold_);
}

TEST_P(FirmwareUpload, AnAbandonedUploadIsDroppedByTheNextHeader) {
    const std::vector<uint8_t> image = Image(5000, 0x20260105, 0x01);
    const std::vector<std::string> records = HexRecords(image);
    ASSERT_EQ(panel_->header(kHex), 0u);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(panel_->data(records[i]), 0u);
    // The panel went away; the next one starts over.
    EXPECT_EQ(panel_->header(kHex), 1u);
    EXPECT_EQ(panel_->status(), (Status{7, 1, 0}));
    EXPECT_EQ(CardTimerHold(0), hold_);
    uint32_t error = 0;
    EXPECT_EQ(panel_->start(&error), COREIF_RES_OK);  // nothing to flash
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(panel_->status(), (Status{7, 1, 0}));
    const std::vector<Status> retry = upload(image);
    EXPECT_EQ(retry.back(), (Status{7, 0, 100}));
    expect_flashed(image);
    EXPECT_EQ(CardTimerHold(0), hold_);
}

// The card goes while its flash job runs: the job stops at its next step
// and the machine ends clean.
TEST_P(FirmwareUpload, ACardRemovedDuringItsFlashJobStopsTheJob) {
    const std::vector<uint8_t> image = Image(300000, 0x20260109, 0x01);
    ASSERT_EQ(panel_->header(kRaw), 0u);
    ASSERT_EQ(panel_->data(image.data(), image.size()), 0u);
    ASSERT_EQ(panel_->start(), COREIF_RES_OK);
    Status s;
    for (int i = 0; i < 100000 && (s = panel_->status()).state < 5; ++i) machine::clock().sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(s.state, 4u);
    panel_.reset();
    card_.reset();
    EXPECT_EQ(m_.unplug(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FirmwareUpload, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine stopped in the middle of a chip erase (its flash file is what
// the chip held then): the card comes back in firmware-update-only mode, a
// fresh upload succeeds, and the next start of the machine loads it.
TEST(FirmwareFlashFile, AMachineStoppedMidEraseComesBackForAnUpdate) {
    testmachine::Machine m;
    simcard::CardConfig config = simcard::CardConfig::for_model(kPexil, 0x02);
    config.fpga_build = 0x20250505;
    config.flash_file = (m.root() / "card.flash").string();
    {
        simcard::Card before(config);  // a new flash holds the factory image
        EXPECT_EQ(before.mmio_read(0, simcard::Card::kFpgaBuildOffset, 4), 0x20250505u);
    }
    {
        simcard::FlashChip chip(simcard::FlashChip::Kind::nor, config.flash_file);
        ASSERT_FALSE(chip.started_erased());
        chip.transfer({0x06}, 0);
        chip.transfer({0xC7}, 0);
        EXPECT_TRUE(chip.busy());
    }  // gone before the erase ended
    ASSERT_EQ(m.plug(0, config), 0);
    auto card = CardInSlot(0);
    ASSERT_TRUE(card);
    uint8_t revision = 0xEE;
    card->config_read(8, &revision, 1);
    EXPECT_EQ(revision, 0) << "no valid image: the fallback configuration";
    EXPECT_EQ(card->mmio_read(0, simcard::Card::kFpgaBuildOffset, 4), 0u);
    {
        Panel panel;
        ASSERT_TRUE(panel.open());
        const long hold = CardTimerHold(0);
        EXPECT_EQ(panel.status(), (Status{1, 0, 100}));
        const std::vector<uint8_t> image = Image(40000, 0x20260606, 0x02);
        EXPECT_EQ(panel.header(kHex), 0u);
        EXPECT_EQ(panel.records(HexRecords(image)), 0u);
        EXPECT_EQ(panel.start(), COREIF_RES_OK);
        EXPECT_EQ(panel.wait_finished().back(), (Status{7, 0, 100}));
        EXPECT_EQ(CardTimerHold(0), hold);
        // The FPGA reloads the new image; the upload's outcome stays readable
        // on the card's new context.
        EXPECT_EQ(panel.request(IOCTL_COREIF_SET, COREIF_REQ_REINIT, nullptr, 0, 0, nullptr), 1);
        EXPECT_EQ(card->mmio_read(0, simcard::Card::kFpgaBuildOffset, 4), 0x20260606u);
        EXPECT_EQ(panel.status(), (Status{7, 0, 100}));
    }
    card.reset();
    EXPECT_EQ(m.shutdown(), "");
    simcard::Card after(config);
    EXPECT_EQ(after.mmio_read(0, simcard::Card::kFpgaBuildOffset, 4), 0x20260606u);
    after.config_read(8, &revision, 1);
    EXPECT_EQ(revision, 0x02);
}

}  // namespace
