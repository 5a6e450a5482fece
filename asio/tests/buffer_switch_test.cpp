// The buffer-switch thread against the driver's ASIO device, the time
// correction on a virtual clock, and the live-instance table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "buffer_switch.h"
#include "machine/clock.h"
#include "records.h"
#include "setup_dialog.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/exception.h"
#include "win32/handle.h"
#include "win32/mmtimer.h"
#include "win32/synch.h"
#include "win32/thread.h"
#include "win32/time.h"

namespace dvasio {
namespace {

struct CountingSink : BufferSwitchSink {
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    void OnBufferSwitch(const ASIO_SWITCH_MSG&) override { ++calls; }
    void OnReadFailed(DWORD) override { ++failures; }
};

DWORD call(HANDLE h, uint32_t fn, const void* in, DWORD in_size, void* out, DWORD out_size) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = DeviceIoControl(h, AsioFunctionCode(fn, in != nullptr, out != nullptr), const_cast<void*>(in), in_size,
                              out, out_size, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    return e;
}

class ThreadOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.plug(0, 0x4780), 0);
        device = CreateFileW(u"\\\\.\\tavrinzx8Asio000", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        ASSERT_EQ(call(device, IOCTL_ASIO_OPEN, nullptr, 0, &client, sizeof client), 0u);
        ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
        uint64_t table = 0;
        ASSERT_EQ(call(device, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &table, sizeof table), 0u);
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) {
            call(device, IOCTL_ASIO_CLOSE, &client, sizeof client, nullptr, 0);
            CloseHandle(device);
        }
        EXPECT_EQ(LiveReadRecords(), 0u) << "every read record freed";
        EXPECT_EQ(m.shutdown(), "");
    }
    std::vector<uint8_t> request(uint64_t who) const {
        std::vector<uint8_t> r(sizeof(ASIO_INIT_REQUEST), 0);
        ASIO_INIT_REQUEST head{};
        head.Client = who;
        head.Callback = reinterpret_cast<uintptr_t>(&BufferSwitchCompletion);
        head.Cookie = reinterpret_cast<uintptr_t>(this);
        head.Priority = 31;
        head.BufferSize = 1;
        head.SampleRate = 44100;
        head.ClockSource = 0xFFFFFFFFu;
        std::memcpy(r.data(), &head, sizeof head);
        return r;
    }

    testmachine::Machine m;
    HANDLE device = INVALID_HANDLE_VALUE;
    uint64_t client = 0;
};

TEST_F(ThreadOnDevice, InitFromTheThreadThenThreeReadsUntilShutdownFreesThem) {
    CountingSink sink;
    BufferSwitchThread thread;
    ASSERT_EQ(thread.Start(device, request(client), &sink), 0u);
    EXPECT_TRUE(thread.Running());
    EXPECT_EQ(thread.OutstandingReads(), kPendingReads);
    EXPECT_EQ(LiveReadRecords(), kPendingReads);
    EXPECT_NE(thread.Thread(), nullptr);
    EXPECT_EQ(thread.Start(device, request(client), &sink), kThreadNoAnswer) << "one thread per object";

    // Nothing streams: the reads stay pending, no message reaches the sink.
    Sleep(50);
    EXPECT_EQ(LiveReadRecords(), kPendingReads);
    ASSERT_TRUE(thread.Shutdown()) << "the thread ends";
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(LiveReadRecords(), 0u) << "cancelled while the thread still waited alertably";
    EXPECT_EQ(sink.calls.load(), 0) << "no callback follows a cancelled read";
    EXPECT_EQ(sink.failures.load(), 0) << "the thread's own cancel is no failure";
    EXPECT_EQ(call(device, IOCTL_ASIO_EXIT, &client, sizeof client, nullptr, 0), 0u);
}

TEST_F(ThreadOnDevice, RefusedInitEndsTheThreadWithTheDriversCode) {
    CountingSink sink;
    BufferSwitchThread thread;
    const DWORD refused = thread.Start(device, request(client + 0x1000), &sink);
    EXPECT_NE(refused, 0u) << "an unknown client";
    EXPECT_NE(refused, kThreadNoAnswer) << "the driver's answer, not a time-out";
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(LiveReadRecords(), 0u) << "no reads after a failed init";

    std::vector<uint8_t> short_request = request(client);
    short_request.resize(48);
    EXPECT_EQ(thread.Start(device, short_request, &sink), kThreadNoAnswer) << "never shorter than 52 bytes";

    // The client is still free to initialise.
    ASSERT_EQ(thread.Start(device, request(client), &sink), 0u);
    EXPECT_TRUE(thread.Shutdown());
    EXPECT_EQ(call(device, IOCTL_ASIO_EXIT, &client, sizeof client, nullptr, 0), 0u);
}

// The dialog's size request with nothing checked still carries an input
// (one zero word), which the driver needs.
TEST_F(ThreadOnDevice, BufferSizeRequestWithNothingCheckedGetsTheList) {
    TDeviceBufferSizes sizes(device);
    for (const std::vector<uint32_t>& ids : {std::vector<uint32_t>{}, std::vector<uint32_t>{ASIO_DEVICE_ID_BASE}}) {
        std::optional<TBufferSizeList> list = sizes.Query(ids);
        ASSERT_TRUE(list.has_value()) << ids.size() << " ids";
        ASSERT_FALSE(list->Entries.empty());
        EXPECT_EQ(list->Entries[0], ASIO_BUFSIZE_AUTO) << "the list starts with the automatic size";
        EXPECT_LE(list->MinSize, list->MaxSize);
    }
}

struct VirtualClock {
    VirtualClock() {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        machine::clock().reset(c);
    }
    ~VirtualClock() { machine::clock().reset(machine::ClockConfig{}); }
};

// The corrected time of every step, worked out apart from the class: the
// offset timeGetTime·1e6 − counter ns, averaged over the last 32 (fewer at
// first), added to the driver's time.
TEST(TimeCorrection, MovingAverageOverThirtyTwoOffsets) {
    VirtualClock clock;
    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    const double factor = 1e9 / static_cast<double>(f.QuadPart);
    TimeCorrection c(factor);
    std::vector<int64_t> offsets;
    // Steps that leave sub-millisecond remainders, so the offsets differ.
    const int64_t steps_us[] = {2667, 1333, 2900, 100, 5333, 999};
    for (int i = 0; i < 34; ++i) {
        machine::clock().advance(std::chrono::microseconds(steps_us[i % 6]));
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const int64_t q = static_cast<int64_t>(static_cast<uint64_t>(static_cast<double>(now.QuadPart) * factor));
        offsets.push_back(static_cast<int64_t>(uint64_t{timeGetTime()} * 1000000u) - q);
        const size_t n = std::min<size_t>(offsets.size(), 32);
        int64_t sum = 0;
        for (size_t k = offsets.size() - n; k < offsets.size(); ++k) sum += offsets[k];
        const uint64_t driver_time = 1000000000ull + 1000ull * i;
        EXPECT_EQ(c.Correct(driver_time), driver_time + static_cast<uint64_t>(sum / static_cast<int64_t>(n)))
            << "switch " << i;
        EXPECT_EQ(c.Count(), n);
    }
    // The offsets are not all alike: the window's slide is visible.
    EXPECT_NE(*std::min_element(offsets.begin(), offsets.end()), *std::max_element(offsets.begin(), offsets.end()));
    c.Reset();
    EXPECT_EQ(c.Count(), 0u);
    TimeCorrection none(0);
    EXPECT_EQ(none.Correct(12345), 12345u) << "no counter factor: no correction";
}

TEST(SdkOrder, HighWordFirst) {
    const ASIOSamples s = SdkOrder(0x0123456789ABCDEFull);
    EXPECT_EQ(s.hi, 0x01234567u);
    EXPECT_EQ(s.lo, 0x89ABCDEFu);
    EXPECT_EQ(FromSdkOrder(s), 0x0123456789ABCDEFull);
}

// An IASIO that only counts its stops.
struct StopCounter final : IASIO {
    int stops = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    ASIOBool init(void*) override { return ASIOFalse; }
    void getDriverName(char*) override {}
    LONG getDriverVersion() override { return 0; }
    void getErrorMessage(char*) override {}
    ASIOError start() override { return ASE_NotPresent; }
    ASIOError stop() override {
        ++stops;
        return ASE_OK;
    }
    ASIOError getChannels(LONG*, LONG*) override { return ASE_NotPresent; }
    ASIOError getLatencies(LONG*, LONG*) override { return ASE_NotPresent; }
    ASIOError getBufferSize(LONG*, LONG*, LONG*, LONG*) override { return ASE_NotPresent; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_NotPresent; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getClockSources(ASIOClockSource*, LONG*) override { return ASE_NotPresent; }
    ASIOError setClockSource(LONG) override { return ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return ASE_NotPresent; }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_NotPresent; }
    ASIOError createBuffers(ASIOBufferInfo*, LONG, LONG, ASIOCallbacks*) override { return ASE_NotPresent; }
    ASIOError disposeBuffers() override { return ASE_NotPresent; }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(LONG, void*) override { return ASE_NotPresent; }
    ASIOError outputReady() override { return ASE_NotPresent; }
};

int g_previous_calls = 0;
LONG previous_filter(EXCEPTION_POINTERS*) {
    ++g_previous_calls;
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST(LiveInstanceTable, SixteenObjectsAreStoppedAtAFaultAndTheFilterIsRestored) {
    LPTOP_LEVEL_EXCEPTION_FILTER outer = SetUnhandledExceptionFilter(previous_filter);
    ASSERT_EQ(LiveObjectCount(), 0u);
    std::vector<StopCounter> objects(17);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(RegisterLiveObject(&objects[i])) << i;
    EXPECT_FALSE(RegisterLiveObject(&objects[16])) << "the 17th is not protected";
    EXPECT_EQ(LiveObjectCount(), 16u);

    EXCEPTION_RECORD record{0xC0000005, 0, nullptr, nullptr};
    EXCEPTION_POINTERS info{&record, nullptr};
    g_previous_calls = 0;
    EXPECT_EQ(UnhandledExceptionFilter(&info), EXCEPTION_EXECUTE_HANDLER) << "what the previous filter says";
    EXPECT_EQ(g_previous_calls, 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(objects[i].stops, 1) << i;
    EXPECT_EQ(objects[16].stops, 0);

    UnregisterLiveObject(&objects[16]);
    EXPECT_EQ(LiveObjectCount(), 16u) << "an object not in the table changes nothing";
    UnregisterLiveObject(&objects[3]);
    EXPECT_TRUE(RegisterLiveObject(&objects[16])) << "a freed slot is used again";
    UnregisterLiveObject(&objects[16]);
    for (int i = 0; i < 16; ++i) UnregisterLiveObject(&objects[i]);
    EXPECT_EQ(LiveObjectCount(), 0u);
    EXPECT_EQ(SetUnhandledExceptionFilter(outer), previous_filter) << "the last object restores the previous filter";
}

}  // namespace
}  // namespace dvasio
