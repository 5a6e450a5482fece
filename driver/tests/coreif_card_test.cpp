// A started card's core-interface handles from client processes: the
// settings block saved at CLEANUP and read back after the driver reloads,
// buffers that only their own process frees, the notification records, and
// unlocked requests racing the card's removal.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_machine.h"
#include "requests/notify.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;

TEST(CoreIfCard, CleanupSavesTheBlockAndAReloadedDriverReadsItBack) {
    auto store = machine::registry::Store::open_memory();
    TCardConfig changed;
    {
        DriverMachine m(store);
        m.plug_started(0, kZx8);
        auto h = m.open_coreif(0);
        ASSERT_TRUE(h);
        TCardConfig block;
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &block, sizeof block), STATUS_SUCCESS);
        block.DefaultRate = block.DefaultRate == 96000 ? 44100 : 96000;
        block.Es9026_R07 = 0x60;
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_SET_CONFIG, &block, sizeof block, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &changed, sizeof changed), STATUS_SUCCESS);
        h.reset();  // CLEANUP saves the block
        kernel::io::wait_idle();
        ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);  // the last card: the driver unloads
        EXPECT_EQ(m.shutdown(), "");
    }
    DriverMachine m(store);
    m.plug_started(0, kZx8);
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    TCardConfig after;
    ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &after, sizeof after), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&after, &changed, sizeof after), 0);
    // "State" shows the start's outcome.
    const CardState s = m.state(0);
    ASSERT_TRUE(s.present);
    EXPECT_TRUE(s.initMinor.has_value());
    EXPECT_EQ(s.displayName, u"Tavrin ZX8");
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

TEST(CoreIfCard, OnlyTheOwningProcessFreesABuffer) {
    DriverMachine m;
    m.plug_started(0, kZx8);
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    COREIF_BUFFER_DESC desc{};
    desc.Size = 4096;
    ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_ALLOC_BUFFER, &desc, sizeof desc, &desc, sizeof desc), STATUS_SUCCESS);
    const uint64_t kernelAddress = desc.KernelAddress;
    ASSERT_NE(kernelAddress, 0u);
    // The same handle used from another process: refused, the buffer stays.
    auto other = kernel::create_process(u"other.exe");
    auto* in = static_cast<UCHAR*>(other->allocate_user(sizeof desc));
    std::memcpy(in, &desc, sizeof desc);
    kernel::io::UserIo io;
    io.code = IOCTL_COREIF_FREE_BUFFER;
    io.in = in;
    io.in_length = sizeof desc;
    ULONG_PTR info = 0;
    EXPECT_EQ(kernel::run_in_process(*other, [&] { return kernel::io::user_io(*h, io, &info); }),
              STATUS_INVALID_PARAMETER);
    other->free_user(in);
    // Unmapping an address this handle never mapped is refused as well.
    ULONG64 user = desc.UserAddress;
    EXPECT_EQ(m.ioctl(*h, IOCTL_COREIF_UNMAP, &user, sizeof user, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.ioctl(*h, IOCTL_COREIF_FREE_BUFFER, &desc, sizeof desc, nullptr, 0), STATUS_SUCCESS);
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

class Events : public kernel::io::DeviceEventSink {
public:
    void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) override {
        std::lock_guard<std::mutex> g(mutex);
        if (std::memcmp(&event, &GUID_COREIF_NOTIFY, sizeof event) != 0 || name_offset != -1 ||
            data.size() != sizeof(COREIF_NOTIFY_DATA))
            ++malformed;
        COREIF_NOTIFY_DATA d{};
        std::memcpy(&d, data.data(), std::min(data.size(), sizeof d));
        seen.push_back(d);
    }
    std::mutex mutex;
    std::vector<COREIF_NOTIFY_DATA> seen;
    int malformed = 0;
};

TEST(CoreIfCard, NotificationsCarryCodeAndValueAndClockOnesWaitOutAnFpgaReset) {
    DriverMachine m;
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    auto h = m.open_coreif(0);
    auto events = std::make_shared<Events>();
    kernel::io::WatchToken token;
    ASSERT_EQ(kernel::io::watch_device(*h, events, &token), STATUS_SUCCESS);
    EXPECT_EQ(NotifyUserMode(instance, NTFY_SAMPLE_RATE, 44100), STATUS_SUCCESS);
    instance->FpgaInReset = TRUE;
    EXPECT_EQ(NotifyUserMode(instance, NTFY_CLOCK_MODE, 2), STATUS_SUCCESS);  // not sent
    EXPECT_EQ(NotifyUserMode(instance, NTFY_FPGA_RESET, 0), STATUS_SUCCESS);
    instance->FpgaInReset = FALSE;
    EXPECT_EQ(NotifyUserMode(nullptr, NTFY_FPGA_RESET, 0), STATUS_INVALID_PARAMETER);
    kernel::io::wait_idle();
    {
        std::lock_guard<std::mutex> g(events->mutex);
        ASSERT_EQ(events->seen.size(), 2u);
        EXPECT_EQ(events->malformed, 0);
        EXPECT_EQ(events->seen[0].Code, NTFY_SAMPLE_RATE);
        EXPECT_EQ(events->seen[0].Value, 44100u);
        EXPECT_EQ(events->seen[0].Reserved0, 0u);
        EXPECT_EQ(events->seen[1].Code, NTFY_FPGA_RESET);
    }
    token.reset();
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");  // every record freed (pool tag "UNI ")
}

TEST(CoreIfCard, UnlockedRequestsRacingASurpriseRemovalEndCleanly) {
    DriverMachine m;
    m.plug_started(0, kZx8);
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, refused{0};
    std::thread racer([&] {
        REGISTER_WINDOW_ARGS a{};
        a.Offset = 0x5400;
        a.Count = 64;
        uint8_t in[4 + sizeof a], out[8 + sizeof a];
        const int32_t id = COREIF_REQ_REGISTER_WINDOW;
        std::memcpy(in, &id, 4);
        std::memcpy(in + 4, &a, sizeof a);
        while (!stop) {
            const DWORD code = served % 2 ? IOCTL_COREIF_GET_UNLOCKED : IOCTL_COREIF_SET_UNLOCKED;
            if (m.ioctl(*h, code, in, sizeof in, out, sizeof out) == STATUS_SUCCESS)
                ++served;
            else
                ++refused;
        }
    });
    while (served < 20) std::this_thread::yield();
    ASSERT_EQ(m.surprise(0), STATUS_SUCCESS);
    while (refused < 5) std::this_thread::yield();  // the card is gone for the handle
    stop = true;
    racer.join();
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace

namespace {

TEST(CoreIfCard, TheFirmwareStatusIsReadWhileALockedRequestHoldsTheDeviceMutex) {
    DriverMachine m;
    m.plug_started(0, kZx8);
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    std::atomic<int> step{0};
    std::thread holder([&] {
        DeviceMutexLock(TRUE);  // as a long locked request (a firmware upload) holds it
        step = 1;
        // A request that waited for the mutex would find it released after 2 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (step != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (step != 2) step = 3;
        DeviceMutexLock(FALSE);
    });
    while (step != 1) std::this_thread::yield();
    const int32_t id = COREIF_REQ_FW_STATUS;
    uint8_t reply[8 + sizeof(COREIF_FW_STATUS)] = {};
    ULONG_PTR got = 0;
    EXPECT_EQ(m.ioctl(*h, IOCTL_COREIF_GET_UNLOCKED, &id, sizeof id, reply, sizeof reply, &got), STATUS_SUCCESS);
    EXPECT_EQ(step.load(), 1);  // the holder still has the mutex
    int32_t result = 0;
    std::memcpy(&result, reply, 4);
    EXPECT_EQ(result, COREIF_RES_OK);
    EXPECT_EQ(got, sizeof reply);
    step = 2;
    holder.join();
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
