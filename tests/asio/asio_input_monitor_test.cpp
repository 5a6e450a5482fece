// The input monitor as a host's kAsioSetInputMonitor sends it: the device
// reads the host's ASIOInputMonitor record through the pointer the request
// carries (METHOD_NEITHER), from the host's own memory. One table, against
// a machine in this process and through simhost: on and off for an input,
// -1 (every input), and the record's errors; a channel the selection does
// not have is told from a record that cannot be read.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../support/asio_call.h"
#include "../support/simhost_process.h"
#include "tavrinzx8/asio_device.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/device_transport.h"
#include "win32/synch.h"

namespace {

constexpr char16_t kAsioPath[] = u"\\\\.\\tavrinzx8Asio000";

using asiocall::Call;

void* no_access_page() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

struct Case {
    const char* name;
    ASIO_INPUT_MONITOR record;
    int where;  // 0: the record; 1: a NULL pointer; 2: a page of no access; 3: above every user address
    DWORD error;
};

// The selection: the card's first input device and first output device
// (channels 0 and 1 each). 87: ERROR_INVALID_PARAMETER, 31: the driver's
// invalid index.
const Case kCases[] = {
    {"input 1 on, to output 0", {1, 0, 0x20000000, 1, 0x3FFFFFFF}, 0, 0},
    {"input 1 off", {1, 0, 0x20000000, 0, 0x3FFFFFFF}, 0, 0},
    {"input 0 on at unity, to output 1", {0, 1, 0x40000000, 1, 0}, 0, 0},
    {"input 0 off", {0, 1, 0x40000000, 0, 0}, 0, 0},
    {"every input on", {-1, 0, 0x20000000, 1, 0}, 0, 0},
    {"every input off", {-1, 0, 0x20000000, 0, 0}, 0, 0},
    {"an input the selection lacks", {2, 0, 0x20000000, 1, 0}, 0, 31},
    {"an output the selection lacks", {0, 2, 0x20000000, 1, 0}, 0, 31},
    {"a negative gain", {0, 0, -1, 1, 0}, 0, 87},
    {"no record", {}, 1, 87},
    {"a record the host cannot read", {}, 2, 87},
    {"a record above every user address", {}, 3, 87},
};

// The table on the machine this process reaches; "" when every case gave
// its error, else what differed.
std::string RunTable() {
    HANDLE h = CreateFileW(kAsioPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "the device does not open: " + std::to_string(GetLastError());
    std::ostringstream diff;
    uint64_t client = 0;
    ASIO_MAP_DEVICE_TABLE_INPUT map{0, 1};
    uint64_t address = 0;
    if (Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8) != 0 ||
        (map.Client = client, Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8)) != 0 || !address) {
        CloseHandle(h);
        return "no client";
    }
    const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
    const uint32_t ids[2] = {reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->InputDevices)[0].DeviceId,
                             reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->OutputDevices)[0].DeviceId};
    std::vector<uint8_t> init(kAsioInitRequestHead + sizeof ids);
    ASIO_INIT_REQUEST r{};
    r.Client = client;
    r.Callback = 0x1000;
    r.Priority = 31;
    r.BufferSize = ASIO_BUFSIZE_AUTO;
    r.SampleRate = 48000;
    r.NumDevices = 2;
    std::memcpy(init.data(), &r, kAsioInitRequestHead);
    std::memcpy(init.data() + kAsioInitRequestHead, ids, sizeof ids);
    if (DWORD e = Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0)) {
        diff << "init: " << e;
    } else {
        for (const Case& c : kCases) {
            ASIO_INPUT_MONITOR record = c.record;
            const void* at = c.where == 0   ? static_cast<const void*>(&record)
                             : c.where == 1 ? nullptr
                             : c.where == 2 ? no_access_page()
                                            : reinterpret_cast<const void*>(0xFFFF800000010000ull);
            const struct {
                uint64_t client, address;
            } __attribute__((packed)) q{client, reinterpret_cast<uint64_t>(at)};
            const DWORD e = Call(h, IOCTL_ASIO_SET_INPUT_MONITOR, &q, sizeof q, nullptr, 0);
            if (e != c.error) diff << c.name << ": " << e << " (want " << c.error << "); ";
        }
        Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0);
    }
    Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0);
    CloseHandle(h);
    return diff.str();
}

TEST(AsioInputMonitor, OnAndOffInProcess) {
    testmachine::Machine m;
    ASSERT_EQ(m.plug(0, 0x4780), 0);
    EXPECT_EQ(RunTable(), "");
    EXPECT_EQ(m.unplug(0), 0);
    EXPECT_EQ(m.shutdown(), "");
}

TEST(AsioInputMonitor, OnAndOffThroughSimhost) {
    const auto root = std::filesystem::temp_directory_path() / ("zx-monitor-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    {
        Simhost host(root, {"--card", "0:4780"});
        ::setenv("ZX8_MACHINE", root.c_str(), 1);
        ASSERT_TRUE(host.wait_for("simhost: serving " + root.string())) << host.output();
        win32::set_device_transport(win32::make_remote_transport(root));
        EXPECT_EQ(RunTable(), "");
        win32::set_device_transport(nullptr);
        EXPECT_EQ(host.stop(), 0);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
