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
// target: one wake-up and no round trip per switch). A third reference
// gives the eventfd wake-up the scheduling of the measured path (the reader
// in the client thread's real-time class, the writer in the DPC band): the
// host's scheduler puts such a wake-up on another processor, and what it
// costs there is the floor of the measured path on this machine.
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
#include "machine/host_priority.h"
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
Figure g_asio, g_bare, g_floor;
wakeup::Pool g_asio_pool, g_bare_pool, g_floor_pool;
machine::priority::Setting g_client_scheduling;  // the reading thread's while it streamed
const machine::priority::Setting g_dpc_band = machine::priority::for_band(machine::priority::Band::dpc);

void eventfd_wakeup(benchmark::State& state) { wakeup::eventfd_wakeup(state, kWakeups, &g_bare, &g_bare_pool); }
void realtime_wakeup(benchmark::State& state) {
    if (!g_client_scheduling.realtime()) {
        state.SkipWithError("the client's thread did not run real-time");
        return;
    }
    wakeup::eventfd_wakeup(state, kWakeups, &g_floor, &g_floor_pool, {&g_client_scheduling, &g_dpc_band});
}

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

// A read of the buffer-switch message, issued with ReadFileEx as the
// library's buffer-switch thread issues it.
struct SwitchRead {
    OVERLAPPED ov;  // first: the routine finds the record from it
    ASIO_SWITCH_MSG msg;
    DWORD error;
    int64_t woke_ns;
};
std::vector<SwitchRead*> g_ended;  // the routines that ran, in order

void read_ended(DWORD error, DWORD, OVERLAPPED* ov) {
    auto* r = reinterpret_cast<SwitchRead*>(ov);
    r->error = error;
    r->woke_ns = now_ns();
    g_ended.push_back(r);
}

bool issue(HANDLE h, SwitchRead& r) {
    r.ov = OVERLAPPED{};
    return ReadFileEx(h, &r.msg, sizeof r.msg, &r.ov, read_ended) != FALSE;
}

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
    std::array<SwitchRead, 3> reads{};
    g_ended.clear();
    size_t issued = 0;
    for (size_t i = 0; !failed && i < reads.size(); ++i)
        if (issue(h, reads[i])) ++issued;
        else failed = "read";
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
        else g_client_scheduling = machine::priority::read(machine::priority::current_tid());
    }
    std::vector<int64_t> latencies;
    latencies.reserve(kWakeups);
    if (failed) {
        state.SkipWithError((std::string("the ASIO session failed at ") + failed).c_str());
    } else {
        int64_t first_ns = 0, last_ns = 0;
        size_t taken = 0;  // of g_ended
        wakeup::Counting counting(&g_asio_pool);
        for (auto _ : state) {
            while (taken == g_ended.size())
                if (SleepEx(5000, TRUE) != WAIT_IO_COMPLETION) break;
            if (taken == g_ended.size() || g_ended[taken]->error) {
                state.SkipWithError("no buffer-switch message");
                break;
            }
            SwitchRead& r = *g_ended[taken++];
            const int64_t t = r.woke_ns - int64_t(r.msg.InterruptTime);
            latencies.push_back(t);
            state.SetIterationTime(double(t) / 1e9);
            if (!first_ns) first_ns = r.woke_ns;
            last_ns = r.woke_ns;
            if (!issue(h, r)) {
                state.SkipWithError("read");
                break;
            }
            ++issued;
        }
        counting.done(latencies.size());
        if (latencies.size() > 1) g_block_period_ns = (last_ns - first_ns) / int64_t(latencies.size() - 1);
        Call(h, IOCTL_ASIO_STOP, &client, 8, nullptr, 0);
        Call(h, IOCTL_ASIO_DISPOSE_BUFFERS, &client, 8, nullptr, 0);
        Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0);
    }
    // Every read ends (its routine runs) before its record goes.
    if (h != INVALID_HANDLE_VALUE) CancelIo(h);
    for (int i = 0; i < 100 && g_ended.size() < issued; ++i) SleepEx(50, TRUE);
    if (client) Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    win32::set_device_transport(nullptr);
    host.stop();
    std::filesystem::remove_all(root);
    report(state, latencies, &g_asio, &g_asio_pool);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    wakeup::alternate(&summary, kRounds, "AsioWakeup/simhost", asio_wakeup, eventfd_wakeup, kWakeups, g_block_period_ns,
                      realtime_wakeup);
    g_asio = g_asio_pool.figure();
    g_bare = g_bare_pool.figure();
    g_floor = g_floor_pool.figure();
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
    wakeup::print_floor(g_floor, g_bare, g_asio);
    benchmark::Shutdown();
    return 0;
}
