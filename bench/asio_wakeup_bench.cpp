// The buffer-switch wake-up of an ASIO client in another process: from the
// card's block interrupt (the time the message carries, taken in the
// interrupt service routine) to the moment the client's pending read has
// completed and its thread runs, with the card streaming in simhost;
// beside a bare eventfd wake-up between two processes (the writer stamps
// the time, then signals; the reader takes the time once woken), both at
// the card's block period so that each reader sleeps before its wake-up.
// The two run in alternating rounds and their latencies are pooled, so that
// a change of the machine's load between rounds moves both. Both print
// their median and 99th percentile (the target is at most 2x) and this
// process's context switches and read/write system calls per wake-up (the
// target: one wake-up and no round trip per switch).
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "bench_figures.h"
#include "wakeup_reference.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/simhost_process.h"
#include "tavrinzx8/asio_device.h"
#include "win32/device.h"
#include "win32/device_transport.h"
#include "win32/synch.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 4;
constexpr int kWakeups = 500;  // a round's

using wakeup::Figure;
using wakeup::now_ns;
using wakeup::report;
Figure g_asio, g_bare;
wakeup::Pool g_asio_pool, g_bare_pool;

void eventfd_wakeup(benchmark::State& state) { wakeup::eventfd_wakeup(state, kWakeups, &g_bare, &g_bare_pool); }

// ---- the ASIO client

DWORD Call(HANDLE h, uint32_t fn, const void* in, DWORD inLength, void* out, DWORD outLength) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = DeviceIoControl(h, AsioFunctionCode(fn, in != nullptr, out != nullptr), const_cast<void*>(in), inLength,
                              out, outLength, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    return error;
}

// The card's block period (ns) the ASIO run measured, for the reference.
std::atomic<int64_t> g_block_period_ns{1'333'333};

void asio_wakeup(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("zx-asio-wakeup-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    Simhost host(root, {"--card", "0:4780"});
    if (!host.wait_for("simhost: serving " + root.string())) {
        state.SkipWithError("simhost did not start");
        return;
    }
    win32::set_device_transport(win32::make_remote_transport(root));
    HANDLE h = CreateFileW(u"\\\\.\\tavrinzx8Asio000", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    uint64_t client = 0;
    uint64_t table = 0;
    const char* failed = nullptr;
    if (h == INVALID_HANDLE_VALUE || Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8) != 0) failed = "open";
    ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
    if (!failed && Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &table, 8) != 0) failed = "the device table";
    // Three reads pending, as the library's buffer-switch thread keeps them.
    std::array<OVERLAPPED, 3> ov{};
    std::array<ASIO_SWITCH_MSG, 3> msg{};
    for (size_t i = 0; !failed && i < ov.size(); ++i) {
        ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ReadFile(h, &msg[i], sizeof msg[i], nullptr, &ov[i]) || GetLastError() != ERROR_IO_PENDING) failed = "read";
    }
    int32_t frames = 0;
    if (!failed) {
        const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(table);
        const auto* outputs = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->OutputDevices);
        std::vector<uint8_t> init(kAsioInitRequestHead + 4);
        ASIO_INIT_REQUEST r{};
        r.Client = client;
        r.Callback = 0x1000;
        r.Priority = 31;
        r.BufferSize = ASIO_BUFSIZE_AUTO;
        r.SampleRate = 48000;
        r.NumDevices = 1;
        std::memcpy(init.data(), &r, kAsioInitRequestHead);
        std::memcpy(init.data() + kAsioInitRequestHead, &outputs[0].DeviceId, 4);
        int32_t sizes[4] = {};
        if (Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0) != 0) failed = "INIT with a device";
        else if (Call(h, IOCTL_ASIO_GET_BUFFER_SIZE, &client, 8, sizes, 16) != 0) failed = "the buffer size";
        frames = sizes[2];
    }
    if (!failed) {
        const struct {
            uint64_t client;
            int32_t count;
            int32_t size;
        } __attribute__((packed)) create{client, 2, frames};
        ASIO_BUFFER_INFO infos[2] = {};
        infos[1].ChannelNum = 1;
        if (Call(h, IOCTL_ASIO_CREATE_BUFFERS, &create, 16, infos, sizeof infos) != 0) failed = "CREATE_BUFFERS";
        else if (Call(h, IOCTL_ASIO_START, &client, 8, nullptr, 0) != 0) failed = "START";
    }
    std::vector<int64_t> latencies;
    latencies.reserve(kWakeups);
    if (failed) {
        state.SkipWithError((std::string("the ASIO session failed at ") + failed).c_str());
    } else {
        size_t next = 0;
        int64_t first_ns = 0, last_ns = 0;
        wakeup::Counting counting(&g_asio_pool);
        for (auto _ : state) {
            if (WaitForSingleObject(ov[next].hEvent, 5000) != WAIT_OBJECT_0) {
                state.SkipWithError("no buffer-switch message");
                break;
            }
            const int64_t woke = now_ns();
            const int64_t t = woke - int64_t(msg[next].InterruptTime);
            latencies.push_back(t);
            state.SetIterationTime(double(t) / 1e9);
            if (!first_ns) first_ns = woke;
            last_ns = woke;
            ResetEvent(ov[next].hEvent);
            if (ReadFile(h, &msg[next], sizeof msg[next], nullptr, &ov[next]) || GetLastError() != ERROR_IO_PENDING) {
                state.SkipWithError("read");
                break;
            }
            next = (next + 1) % ov.size();
        }
        counting.done(latencies.size());
        if (latencies.size() > 1) g_block_period_ns = (last_ns - first_ns) / int64_t(latencies.size() - 1);
        Call(h, IOCTL_ASIO_STOP, &client, 8, nullptr, 0);
        Call(h, IOCTL_ASIO_DISPOSE_BUFFERS, &client, 8, nullptr, 0);
        Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0);
    }
    if (client) Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    for (auto& o : ov)
        if (o.hEvent) {
            WaitForSingleObject(o.hEvent, 5000);
            CloseHandle(o.hEvent);
        }
    win32::set_device_transport(nullptr);
    host.stop();
    std::filesystem::remove_all(root);
    report(state, latencies, &g_asio, &g_asio_pool);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    wakeup::alternate(&summary, kRounds, "AsioWakeup/simhost", asio_wakeup, eventfd_wakeup, kWakeups, g_block_period_ns);
    g_asio = g_asio_pool.figure();
    g_bare = g_bare_pool.figure();
    if (g_bare.median_us > 0)
        std::printf("bare eventfd wake-up across processes: median %.1f us, p99 %.1f us; per wake-up %.2f context "
                    "switches, %.2f read/write system calls\n",
                    g_bare.median_us, g_bare.p99_us, g_bare_pool.switches_per_event(),
                    g_bare_pool.syscalls_per_event());
    if (g_asio.median_us > 0 && g_bare.median_us > 0)
        std::printf("block interrupt to the completed read in the client: median %.1f us, p99 %.1f us: "
                    "%.2fx / %.2fx the bare wake-up (at most 2x); per switch %.2f context switches, %.2f read/write "
                    "system calls\n",
                    g_asio.median_us, g_asio.p99_us, g_asio.median_us / g_bare.median_us,
                    g_asio.p99_us / g_bare.p99_us, g_asio_pool.switches_per_event(), g_asio_pool.syscalls_per_event());
    else
        std::printf("block interrupt to the completed read in the client: not measured (the ASIO session did not "
                    "stream)\n");
    benchmark::Shutdown();
    return 0;
}
