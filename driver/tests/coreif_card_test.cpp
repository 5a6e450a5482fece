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

// Both machines are built on one in-memory registry store, so that store is what links them: the
// second DriverMachine stands for the reloaded driver, and a block equal to the first one's must
// have come through it.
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
        // The new rate is chosen to differ from whatever the block holds: 96000 becomes 44100, and
        // another rate becomes 96000. Without a real change, a reload that fell back to the
        // starting values could still pass.
        block.DefaultRate = block.DefaultRate == 96000 ? 44100 : 96000;
        block.Es9026_R07 = 0x60;
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_SET_CONFIG, &block, sizeof block, nullptr, 0), STATUS_SUCCESS);
        // The reference is what the driver reports after the set, not the block that was sent, so
        // the later comparison concerns the save and reload alone.
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &changed, sizeof changed), STATUS_SUCCESS);
        // The close comes before the unplug, so the save runs while the card is still present.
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
    // A bytewise comparison of the whole block works here because both copies were filled by the
    // same request at full size.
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

// A buffer is reached only through the handle that allocated it: another
// process's own handle can neither read, write nor free it, and the same
// handle used from another process cannot free it; the descriptor carries
// no host address.
TEST(CoreIfCard, ABufferIsReachedOnlyThroughItsHandleAndFreedByItsProcess) {
    DriverMachine m;
    m.plug_started(0, kZx8);
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    COREIF_BUFFER_DESC desc{};
    desc.Size = 4096;
    ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_ALLOC_BUFFER, &desc, sizeof desc, &desc, sizeof desc), STATUS_SUCCESS);
    // Unary plus makes a plain value of the field; the macro takes its arguments by reference,
    // which could not bind to a member of a packed struct.
    ASSERT_NE(+desc.BufferId, 0u);
    // Four bytes at offset 16 of the buffer. The same record serves the write here, the other
    // process's attempts and the final read, so they all aim at the same bytes.
    COREIF_BUFFER_COPY copy{desc, 16, 4};
    char bytes[4] = {'o', 'w', 'n', '!'};
    ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_WRITE_BUFFER, &copy, sizeof copy, bytes, 4), STATUS_SUCCESS);

    auto other = kernel::create_process(u"other.exe");
    // One function of the other process on a handle: the descriptor in its
    // memory, its own four bytes as the output.
    auto call = [&](kernel::io::UserFile& f, ULONG code, const void* in, ULONG inLength) {
        auto* inBuf = static_cast<UCHAR*>(other->allocate_user(inLength));
        auto* outBuf = static_cast<UCHAR*>(other->allocate_user(4));
        std::memcpy(inBuf, in, inLength);
        // For a read, this pattern must survive in the output. For a write, the same four bytes
        // are the data, so a write that got through would turn up in the final read in place of
        // "own!".
        std::memcpy(outBuf, "XXXX", 4);
        kernel::io::UserIo io;
        io.code = code;
        io.in = inBuf;
        io.in_length = inLength;
        // A free has no output, so the pointer and length are left unset, as in the holder's own
        // free at the end.
        if (code != IOCTL_COREIF_FREE_BUFFER) {
            io.out = outBuf;
            io.out_length = 4;
        }
        ULONG_PTR info = 0;
        // The request is issued in the other process's context. That is what sets the last case
        // apart: the handle is the right one, but its caller is not the process that allocated the
        // buffer.
        const NTSTATUS s = kernel::run_in_process(*other, [&] { return kernel::io::user_io(f, io, &info); });
        EXPECT_EQ(std::memcmp(outBuf, "XXXX", 4), 0) << "nothing of the buffer reached the other process";
        other->free_user(inBuf);
        other->free_user(outBuf);
        return s;
    };
    std::unique_ptr<kernel::io::UserFile> own;
    ASSERT_EQ(kernel::run_in_process(*other, [&] {
                  return kernel::io::user_create_file(m.interface_link(0), GENERIC_READ | GENERIC_WRITE, 0,
                                                      FILE_SYNCHRONOUS_IO_NONALERT, &own);
              }),
              STATUS_SUCCESS);
    struct Case {
        const char* what;
        kernel::io::UserFile* file;
        ULONG code;
    } cases[] = {
        {"read through its own handle", own.get(), IOCTL_COREIF_READ_BUFFER},
        {"write through its own handle", own.get(), IOCTL_COREIF_WRITE_BUFFER},
        {"free through its own handle", own.get(), IOCTL_COREIF_FREE_BUFFER},
        {"free through the holder's handle", h.get(), IOCTL_COREIF_FREE_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads and writes take the copy record, a free takes the bare descriptor. The cast gives
        // the two pointer types of the conditional a common type.
        const bool isCopy = c.code != IOCTL_COREIF_FREE_BUFFER;
        EXPECT_EQ(call(*c.file, c.code, isCopy ? static_cast<const void*>(&copy) : &desc,
                       isCopy ? sizeof copy : sizeof desc),
                  STATUS_INVALID_PARAMETER);
    }
    // The other handle is closed in the process that opened it, and before the read back, so that
    // read also shows that its cleanup left the holder's buffer alone.
    kernel::run_in_process(*other, [&] { own.reset(); });
    char back[4] = {};
    ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_READ_BUFFER, &copy, sizeof copy, back, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, "own!", 4), 0);
    // Unmapping an address this handle never mapped is refused as well.
    ULONG64 user = desc.UserAddress;
    // This address came from the buffer allocation, not from a map request. The free that follows
    // still succeeds, so the refused unmap has not released the buffer.
    EXPECT_EQ(m.ioctl(*h, IOCTL_COREIF_UNMAP, &user, sizeof user, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.ioctl(*h, IOCTL_COREIF_FREE_BUFFER, &desc, sizeof desc, nullptr, 0), STATUS_SUCCESS);
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

// Collects the records in order of arrival. The mutex guards both the list and the counter, and
// the test takes it too before reading them, as delivery need not happen on the test's thread.
class Events : public kernel::io::DeviceEventSink {
public:
    void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) override {
        std::lock_guard<std::mutex> g(mutex);
        // An offset of -1 is how a custom device event says that it carries no name.
        if (std::memcmp(&event, &GUID_COREIF_NOTIFY, sizeof event) != 0 || name_offset != -1 ||
            data.size() != sizeof(COREIF_NOTIFY_DATA))
            ++malformed;
        COREIF_NOTIFY_DATA d{};
        // The copy is limited to the smaller size and starts from a zeroed record, so a payload of
        // the wrong length is neither overread nor lost: it is counted as malformed and still
        // listed.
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
    // The watch has to be in place before the first notification, or that record would be missed.
    ASSERT_EQ(kernel::io::watch_device(*h, events, &token), STATUS_SUCCESS);
    EXPECT_EQ(NotifyUserMode(instance, NTFY_SAMPLE_RATE, 44100), STATUS_SUCCESS);
    // The flag is set by hand, without a real reset. While it is set, the clock code is dropped
    // yet still reports success, whereas the reset code goes out.
    instance->FpgaInReset = TRUE;
    EXPECT_EQ(NotifyUserMode(instance, NTFY_CLOCK_MODE, 2), STATUS_SUCCESS);  // not sent
    EXPECT_EQ(NotifyUserMode(instance, NTFY_FPGA_RESET, 0), STATUS_SUCCESS);
    instance->FpgaInReset = FALSE;
    EXPECT_EQ(NotifyUserMode(nullptr, NTFY_FPGA_RESET, 0), STATUS_INVALID_PARAMETER);
    kernel::io::wait_idle();
    {
        std::lock_guard<std::mutex> g(events->mutex);
        // Three accepted calls leave two records, the clock mode one being absent. This has to be
        // an ASSERT because the lines below index both entries.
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
        // A request is the 4-byte id followed by the arguments; a reply has 8 bytes, result and
        // length, ahead of its data.
        uint8_t in[4 + sizeof a], out[8 + sizeof a];
        const int32_t id = COREIF_REQ_REGISTER_WINDOW;
        std::memcpy(in, &id, 4);
        std::memcpy(in + 4, &a, sizeof a);
        while (!stop) {
            // The parity of the success count picks the code, so the two alternate while requests
            // succeed: count 0 sets, count 1 gets. A refusal leaves the count alone, and the same
            // code is tried again.
            const DWORD code = served % 2 ? IOCTL_COREIF_GET_UNLOCKED : IOCTL_COREIF_SET_UNLOCKED;
            if (m.ioctl(*h, code, in, sizeof in, out, sizeof out) == STATUS_SUCCESS)
                ++served;
            else
                ++refused;
        }
    });
    while (served < 20) std::this_thread::yield();
    // By now 20 requests have succeeded, ten with each code, and the racer is still sending as the
    // card disappears.
    ASSERT_EQ(m.surprise(0), STATUS_SUCCESS);
    while (refused < 5) std::this_thread::yield();  // the card is gone for the handle
    stop = true;
    // The racer uses the handle through a reference, so it must have ended before the handle is
    // closed.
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
    // The steps: 1 means the holder has the mutex, 2 that the reply was checked, 3 that the holder
    // gave up waiting.
    std::atomic<int> step{0};
    std::thread holder([&] {
        DeviceMutexLock(TRUE);  // as a long locked request (a firmware upload) holds it
        step = 1;
        // A request that waited for the mutex would find it released after 2 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (step != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        // A request blocked on the mutex can return once the holder gives up. It then finds step
        // 3, and the check for 1 fails instead of the test hanging.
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
    // Lets the holder release the mutex at once; otherwise the join would last until its two
    // seconds ran out.
    step = 2;
    holder.join();
    h.reset();
    kernel::io::wait_idle();
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
