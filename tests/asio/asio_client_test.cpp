// The ASIO device from another process: simhost serves a machine with
// cards and this process is its client, calling the device in the ASIO
// library's order (open, the device table, INIT with the buffer-switch
// thread's three reads pending, channels, rates, the status buffer, EXIT,
// close), then the card's orderly eject shows that nothing holds it. A
// client killed mid-session leaves nothing behind either.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../support/asio_call.h"
#include "../support/simhost_process.h"
#include "../support/test_child.h"
#include "machine/host_priority.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "machine/hostproto.h"
#include "tavrinzx8/asio_device.h"
#include "tavrinzx8/card_registers.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "win32/device_transport.h"
#include "win32/process.h"
#include "win32/psapi.h"
#include "win32/rtlerror.h"
#include "win32/synch.h"

// The status records are packed as the driver shares them: their words are
// read atomically where they lie (clang through libatomic).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Watomic-alignment"
#endif

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBad = 0xEEEEEEEE;
constexpr char16_t kAsioPath[] = u"\\\\.\\tavrinzx8Asio000";

std::filesystem::path FreshRoot(const char* name) {
    auto root = std::filesystem::temp_directory_path() / ("zx-asio-" + std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    return root;
}

using asiocall::Call;

// Picks the client's clock setup by its name, as the library's clock
// sources list it. Call with ASSERT_NO_FATAL_FAILURE.
void SelectClockSetup(HANDLE h, uint64_t client, const std::string& name) {
    std::vector<ASIO_CLOCK_SOURCE> sources(64);
    const struct {
        uint64_t client;
        uint32_t unused;
    } __attribute__((packed)) list{client, 0};
    DWORD got = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_GET_CLOCK_SOURCES, &list, 12, sources.data(),
                   DWORD(sources.size() * sizeof(ASIO_CLOCK_SOURCE)), &got),
              0u);
    sources.resize(got / sizeof(ASIO_CLOCK_SOURCE));
    int32_t index = -1;
    std::string names;
    for (const auto& c : sources) {
        if (std::string(c.Name) == name) index = c.Index;
        names += std::string(c.Name) + "; ";
    }
    ASSERT_GE(index, 0) << "no setup \"" << name << "\" among " << names;
    const struct {
        uint64_t client;
        uint32_t index;
    } __attribute__((packed)) pick{client, uint32_t(index)};
    uint32_t rates[2] = {};
    ASSERT_EQ(Call(h, IOCTL_ASIO_SET_CLOCK_SOURCE, &pick, 12, rates, 8), 0u);
}

std::vector<uint8_t> InitRequest(uint64_t client) {
    std::vector<uint8_t> bytes(sizeof(ASIO_INIT_REQUEST));
    ASIO_INIT_REQUEST r{};
    r.Client = client;
    r.Callback = 0x1000;
    r.Cookie = 0x1122334455667788ull;
    r.Priority = 31;
    r.BufferSize = ASIO_BUFSIZE_AUTO;
    r.SampleRate = 48000;
    r.NumDevices = 0;  // dynamic: devices are selected later
    std::memcpy(bytes.data(), &r, bytes.size());
    return bytes;
}

// The buffer-switch thread's pending reads.
struct PendingReads {
    std::array<OVERLAPPED, 3> ov{};
    std::array<std::array<uint8_t, sizeof(ASIO_SWITCH_MSG)>, 3> buffer{};
    // When each read was last known queued in the driver (its ReadFile
    // returned pending), on the clock of the messages' SystemTime.
    std::array<int64_t, 3> queued{};
    bool issue(HANDLE h) {
        for (size_t i = 0; i < ov.size(); ++i) {
            ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!reissue(h, i)) return false;
        }
        return true;
    }
    bool reissue(HANDLE h, size_t i) {
        ResetEvent(ov[i].hEvent);
        buffer[i].fill(0xEE);
        if (ReadFile(h, buffer[i].data(), DWORD(buffer[i].size()), nullptr, &ov[i]) ||
            GetLastError() != ERROR_IO_PENDING)
            return false;
        queued[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
        return true;
    }
    bool any_ended() const {
        for (auto& o : ov)
            if (WaitForSingleObject(o.hEvent, 0) == WAIT_OBJECT_0) return true;
        return false;
    }
    // Each read ended (within 10 s) with this status.
    void expect_all(NTSTATUS status) {
        for (auto& o : ov) {
            ASSERT_EQ(WaitForSingleObject(o.hEvent, 10000), WAIT_OBJECT_0);
            EXPECT_EQ(static_cast<NTSTATUS>(static_cast<ULONG>(o.Internal)), status);
            EXPECT_EQ(o.InternalHigh, 0u);
        }
    }
    ~PendingReads() {
        for (auto& o : ov)
            if (o.hEvent) CloseHandle(o.hEvent);
    }
};

// Whether this process can read the byte at address (its maps say so).
bool Readable(uint64_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && address >= lo && address < hi)
            return perms[0] == 'r';
    }
    return false;
}

// A control request on the machine's socket (as simctl sends it): its
// reply's status, or 1 when none came.
NTSTATUS Control(const std::filesystem::path& root, hostproto::Type type, std::span<const std::byte> record) {
    const int fd = hostproto::connect_to(root);
    if (fd < 0) return 1;
    hostproto::Channel ch(fd);
    hostproto::Message m;
    hostproto::PlugReply r{1, 0};
    if (!ch.send(uint16_t(type), 7, {record}) || ch.receive(m, 20000) != hostproto::Channel::Result::ok ||
        m.type() != hostproto::reply_of(static_cast<hostproto::Type>(type)) || !m.record(r))
        return 1;
    return r.status;
}

// The orderly eject of a card: the driver accepts its query-remove only
// when nothing uses the card.
NTSTATUS Eject(const std::filesystem::path& root, uint32_t slot) {
    const hostproto::PlugRequest q{hostproto::hello_of(hostproto::Role::plug), slot, 0, 0};
    return Control(root, hostproto::Type::eject_card, hostproto::bytes_of(q));
}

NTSTATUS WordClock(const std::filesystem::path& root, uint32_t slot, uint32_t rate) {
    const hostproto::ClockRequest q{hostproto::hello_of(hostproto::Role::plug), slot, uint32_t(hostproto::ClockInput::word), rate, 0};
    return Control(root, hostproto::Type::clock_card, hostproto::bytes_of(q));
}

// simhost serving a machine of its own, and this process its client.
class AsioHost {
public:
    explicit AsioHost(const char* name, std::vector<std::string> args = {})
        : root_(FreshRoot(name)), host_(root_, std::move(args)) {
        ::setenv("ZX8_MACHINE", root_.c_str(), 1);
        serving_ = host_.wait_for("simhost: serving " + root_.string());
        if (serving_) win32::set_device_transport(win32::make_remote_transport(root_));
    }
    ~AsioHost() {
        win32::set_device_transport(nullptr);
        host_.stop();
        std::filesystem::remove_all(root_);
    }
    bool serving() const { return serving_; }
    const std::filesystem::path& root() const { return root_; }
    Simhost& host() { return host_; }

private:
    std::filesystem::path root_;
    Simhost host_;
    bool serving_ = false;
};

HANDLE OpenAsio() {
    return CreateFileW(kAsioPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// The device once a dead client's rundown has closed its handle (10 s at most).
HANDLE OpenAsioWhenFree() {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 200 && h == INVALID_HANDLE_VALUE; ++i) {
        h = OpenAsio();
        if (h == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(50ms);
    }
    return h;
}

struct Table {
    uint32_t inputs = 0, outputs = 0;
    std::set<uint32_t> ids;
};

// The mapped device table as the library reads it.
Table ReadTable(uint64_t address) {
    Table t;
    const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
    t.inputs = head->NumInputDevices;
    t.outputs = head->NumOutputDevices;
    EXPECT_EQ(head->InputDevices, address + sizeof(ASIO_DEVICE_TABLE));
    EXPECT_EQ(head->OutputDevices, head->InputDevices + sizeof(ASIO_DEVICE_ENTRY) * t.inputs);
    const auto* entries = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head + 1);
    for (uint32_t i = 0; i < t.inputs + t.outputs; ++i) {
        EXPECT_EQ(entries[i].Direction, i < t.inputs ? 0u : 1u) << i;
        EXPECT_EQ(entries[i].DeviceId & 0xFFFF0000u, ASIO_DEVICE_ID_BASE) << i;
        EXPECT_EQ(entries[i].NumChannels, 2u) << i;
        EXPECT_EQ(entries[i].Reference >> 32, 0u) << "no kernel address crosses";
        t.ids.insert(entries[i].DeviceId);
    }
    EXPECT_EQ(t.ids.size(), size_t(t.inputs) + t.outputs) << "every device has its own id";
    return t;
}

struct StatusBufferRequest {
    uint64_t client;
    uint64_t address;
} __attribute__((packed));

TEST(AsioClient, ASessionInTheLibrarysOrderFromAnotherProcess) {
    AsioHost m("session");
    ASSERT_TRUE(m.serving()) << m.host().output();
    HANDLE h = OpenAsio();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    uint64_t client = 0, again = 0;
    DWORD got = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8, &got), 0u);
    EXPECT_EQ(got, 8u);
    EXPECT_NE(client, 0u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &again, 8), 31u) << "one client per handle";

    // The device table: mapped read-only into this process, at an address
    // that means the same bytes here as in simhost.
    ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
    uint64_t address = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8, &got), 0u);
    ASSERT_NE(address, 0u);
    ASSERT_TRUE(Readable(address));
    const Table table = ReadTable(address);
    ASSERT_GT(table.inputs, 0u);
    ASSERT_GT(table.outputs, 0u);

    PendingReads reads;
    ASSERT_TRUE(reads.issue(h));
    auto init = InitRequest(client);
    ASSERT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 0u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 31u) << "one engine per client";

    uint32_t channels[2] = {kBad, kBad};
    ASSERT_EQ(Call(h, IOCTL_ASIO_GET_CHANNELS, &client, 8, channels, 8, &got), 0u);
    EXPECT_EQ(channels[0], 2 * table.outputs);
    EXPECT_EQ(channels[1], 2 * table.inputs);

    const struct {
        int32_t channel, isInput;
        const char* name;
    } infoCases[] = {{0, 1, "DAW In 1"}, {1, 0, "DAW Out 2"}};
    for (const auto& c : infoCases) {
        ASIO_CHANNEL_INFO_EX ci{};
        ci.Channel = c.channel;
        ci.IsInput = c.isInput;
        ASSERT_EQ(Call(h, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &ci, sizeof ci, &got), 0u) << c.name;
        EXPECT_EQ(got, 56u);
        EXPECT_EQ(ci.Type, 27);
        EXPECT_STREQ(ci.Name, c.name);
        EXPECT_TRUE(table.ids.count(ci.DeviceId)) << c.name;
    }
    ASIO_CHANNEL_INFO_EX far{};
    far.Channel = int32_t(2 * table.inputs);
    far.IsInput = 1;
    EXPECT_EQ(Call(h, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &far, sizeof far), 31u);

    uint32_t rate = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_GET_SAMPLE_RATE, &client, 8, &rate, 4), 0u);
    EXPECT_EQ(rate, 44100u);
    const struct {
        uint64_t client;
        uint32_t rate;
    } __attribute__((packed)) set{client, 96000};
    ASSERT_EQ(Call(h, IOCTL_ASIO_SET_SAMPLE_RATE, &set, 12, nullptr, 0), 0u);
    ASSERT_EQ(Call(h, IOCTL_ASIO_GET_SAMPLE_RATE, &client, 8, &rate, 4), 0u);
    EXPECT_EQ(rate, 96000u);

    // The status buffer: this process's own memory, locked by the driver
    // for as long as the engine lives.
    static ASIO_CHANNEL_STATES status;
    std::memset(&status, 0xEE, sizeof status);
    const StatusBufferRequest setStatus{client, reinterpret_cast<uint64_t>(&status)};
    ASSERT_EQ(Call(h, IOCTL_ASIO_SET_STATUS_BUFFER, &setStatus, 16, nullptr, 0), 0u);
    const StatusBufferRequest wild{client, 0x10};
    EXPECT_EQ(Call(h, IOCTL_ASIO_SET_STATUS_BUFFER, &wild, 16, nullptr, 0), 487u) << "not this process's memory";
    std::vector<uint8_t> states(sizeof(ASIO_CHANNEL_STATES), 0xEE);
    ASSERT_EQ(Call(h, IOCTL_ASIO_GET_CHANNEL_STATES, &client, 8, states.data(), DWORD(states.size())), 0u);
    uint32_t changed = 0;
    std::memcpy(&changed, states.data(), 4);
    EXPECT_TRUE(changed == 1 || changed == 2) << changed;
    // Each channel of the card filled with a lock state; the rest reads 0
    // (none of the caller's bytes come back).
    ASIO_CHANNEL_STATES filled;
    std::memcpy(&filled, states.data(), sizeof filled);
    for (uint32_t i = 0; i < kAsioMaxChannels; ++i) {
        if (i < 2 * table.inputs) EXPECT_LE(filled.Input[i], 2u) << "input " << i;
        else EXPECT_EQ(filled.Input[i], 0u) << "input " << i;
        if (i < 2 * table.outputs) EXPECT_LE(filled.Output[i], 2u) << "output " << i;
        else EXPECT_EQ(filled.Output[i], 0u) << "output " << i;
    }
    EXPECT_FALSE(reads.any_ended()) << "no message without a start";

    // EXIT, a second EXIT refused, CLOSE: the table's view leaves this process.
    ASSERT_EQ(Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), 0u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), 31u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_GET_CHANNELS, &client, 8, channels, 8), 232u);
    ASSERT_EQ(Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), 0u);
    EXPECT_FALSE(Readable(address)) << "the device table's view went with the client";
    EXPECT_FALSE(reads.any_ended());
    // Closing the handle ends the reads cancelled, with no bytes.
    ASSERT_TRUE(CloseHandle(h));
    reads.expect_all(STATUS_CANCELLED);
    for (auto& b : reads.buffer)
        for (uint8_t byte : b) ASSERT_EQ(byte, 0xEE) << "a cancelled read wrote into the client";

    // Nothing uses the card now: its query-remove is accepted.
    EXPECT_EQ(Eject(m.root(), 0), STATUS_SUCCESS);
    EXPECT_TRUE(m.host().stop() == 0) << m.host().output();
}

// The status buffer is refilled from a DPC when a card's clock changes its
// lock state; the client sees each refill with no request sent. The
// session holds an output device of the card and runs it on the card's
// word clock.
TEST(AsioClient, AWordClockCutChangesTheStatusBufferWithNoRequest) {
    AsioHost m("status");
    ASSERT_TRUE(m.serving()) << m.host().output();
    ASSERT_EQ(WordClock(m.root(), 0, 48000), STATUS_SUCCESS);
    HANDLE h = OpenAsio();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t client = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8), 0u);
    ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
    uint64_t address = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8), 0u);
    const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
    ASSERT_GT(head->NumOutputDevices, 0u);
    const uint32_t device = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->OutputDevices)[0].DeviceId;
    auto init = InitRequest(client);
    ASIO_INIT_REQUEST r;
    std::memcpy(&r, init.data(), sizeof r);
    r.NumDevices = 1;
    init.resize(kAsioInitRequestHead + 4);
    std::memcpy(init.data(), &r, kAsioInitRequestHead);
    std::memcpy(init.data() + kAsioInitRequestHead, &device, 4);
    ASSERT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 0u);

    // The word clock's setup, as the library offers it (the machine has two cards).
    ASSERT_NO_FATAL_FAILURE(SelectClockSetup(h, client, "Card 1 Word/Super-Clock"));

    static ASIO_CHANNEL_STATES status;
    std::memset(&status, 0, sizeof status);
    const StatusBufferRequest setStatus{client, reinterpret_cast<uint64_t>(&status)};
    ASSERT_EQ(Call(h, IOCTL_ASIO_SET_STATUS_BUFFER, &setStatus, 16, nullptr, 0), 0u);

    // Waits (no request) until both channels of the device read `want`.
    const auto wait_state = [&](uint32_t want) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (__atomic_load_n(&status.Changed, __ATOMIC_ACQUIRE) != 0 &&
                __atomic_load_n(&status.Output[0], __ATOMIC_ACQUIRE) == want &&
                __atomic_load_n(&status.Output[1], __ATOMIC_ACQUIRE) == want)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    EXPECT_TRUE(wait_state(2)) << "the word clock is not locked: " << status.Output[0];
    ASSERT_EQ(WordClock(m.root(), 0, 0), STATUS_SUCCESS);  // cut
    EXPECT_TRUE(wait_state(1)) << "the cut did not reach the status buffer";
    EXPECT_EQ(status.Changed, 2u);
    // (The client leaves the buffer alone: what it writes there, the
    // platform's kernel side does not see.)
    ASSERT_EQ(WordClock(m.root(), 0, 48000), STATUS_SUCCESS);  // restored
    EXPECT_TRUE(wait_state(2)) << "the restored clock did not reach the status buffer";
    EXPECT_EQ(status.Changed, 2u);
    EXPECT_EQ(status.Output[2], 0u) << "a channel outside the session";
    ASSERT_EQ(Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), 0u);
    CloseHandle(h);
    EXPECT_EQ(Eject(m.root(), 0), STATUS_SUCCESS);
}

// The child side: a client in the middle of a session until it is killed.
TEST(AsioChild, DISABLED_HoldASession) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-client test";
    HANDLE h = OpenAsio();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t client = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8), 0u);
    ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
    uint64_t address = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8), 0u);
    static PendingReads reads;
    ASSERT_TRUE(reads.issue(h));
    auto init = InitRequest(client);
    ASSERT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 0u);
    static ASIO_CHANNEL_STATES status;
    const StatusBufferRequest setStatus{client, reinterpret_cast<uint64_t>(&status)};
    ASSERT_EQ(Call(h, IOCTL_ASIO_SET_STATUS_BUFFER, &setStatus, 16, nullptr, 0), 0u);
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // killed long before
}

using testchild::Child;

TEST(AsioClient, AClientKilledMidSessionLeavesNothing) {
    AsioHost m("killed");
    ASSERT_TRUE(m.serving()) << m.host().output();
    {
        Child child("AsioChild.DISABLED_HoldASession", m.root());
        ASSERT_TRUE(child.wait_line("ready")) << "the child's session did not start";
        child.kill_now();
    }
    // simhost runs the dead client down: its reads are cancelled, its
    // handle closed (CLEANUP tears the client down), the status buffer's
    // lock and the table's view end. A new client gets the device and the
    // card is free again.
    NTSTATUS ejected = 1;
    HANDLE h = OpenAsioWhenFree();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError() << m.host().output();
    uint64_t client = 0;
    ASSERT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8), 0u);
    auto init = InitRequest(client);
    EXPECT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 0u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), 0u);
    EXPECT_EQ(Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), 0u);
    CloseHandle(h);
    for (int i = 0; i < 100 && (ejected = Eject(m.root(), 0)) != STATUS_SUCCESS; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ejected, STATUS_SUCCESS) << "the dead client still holds the card";
    EXPECT_EQ(m.host().stop(), 0) << m.host().output();
}


// ---- streaming on two cards of one sync bus

// A card model's recording (simcard/recorder.h): channel 0 of its 24-bit
// PCM data as integers, and the segments of its grid chunk, which place
// the file's frames on the card's sample-clock grid.
struct GridSegment {
    uint64_t file_frame = 0, grid_frame = 0;
    int64_t epoch_ns = 0;
    double rate_hz = 0;
};
struct Recording {
    std::vector<int32_t> samples;
    std::vector<GridSegment> grid;
    // The segment holding frame i of the file (none: nullptr), and the
    // file frame where it ends.
    const GridSegment* segment_of(size_t i, size_t* end) const {
        const GridSegment* found = nullptr;
        for (size_t k = 0; k < grid.size() && grid[k].file_frame <= i; ++k) {
            found = &grid[k];
            *end = k + 1 < grid.size() ? size_t(grid[k + 1].file_frame) : samples.size();
        }
        return found;
    }
};
Recording Recorded(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Recording r;
    uint16_t channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        const std::string id(reinterpret_cast<const char*>(&bytes[at]), 4);
        if (id == "fmt " && size >= 16) {
            std::memcpy(&channels, &bytes[at + 10], 2);
            std::memcpy(&bits, &bytes[at + 22], 2);
        } else if (id == "data" && channels && bits == 24) {
            const size_t frame = 3u * channels;
            for (size_t f = at + 8; f + frame <= bytes.size() && f + frame <= at + 8 + size; f += frame)
                r.samples.push_back(int32_t(uint32_t(bytes[f]) << 8 | uint32_t(bytes[f + 1]) << 16 | uint32_t(bytes[f + 2]) << 24) >> 8);
        } else if (id == "grid") {
            for (size_t s = at + 8; s + 32 <= at + 8 + size && s + 32 <= bytes.size(); s += 32) {
                GridSegment g;
                std::memcpy(&g.file_frame, &bytes[s], 8);
                std::memcpy(&g.grid_frame, &bytes[s + 8], 8);
                std::memcpy(&g.epoch_ns, &bytes[s + 16], 8);
                std::memcpy(&g.rate_hz, &bytes[s + 24], 8);
                r.grid.push_back(g);
            }
        }
        at += 8 + size + (size & 1);
    }
    return r;
}

// How a card played the ramp the client wrote by sample position (frame
// p of the stream holds p + 1), each half where the message said. The
// host's scheduling may make things late, and only in these ways: a half
// the client wrote late (or not at all: no read was pending, so no
// message), or while it was held off between two of its frames, plays its
// previous content from the DMA's read on: a value whole halves earlier,
// or the silence before the first write; a card's DPC held off for a ring
// leaves the positions behind the stream from then on (by a ring, or by a
// half when one card's signal waited for the other's, whose DMA may then
// still be in the half the message names), the same as old content. So
// every frame holds a value of its own place in a half, or silence.
struct Played {
    size_t origin = 0;            // the recording's frame of stream position 0
    size_t checked = 0;           // frames compared
    std::vector<int32_t> frames;  // from origin, as played
    std::string fault;            // the first frame that breaks the rule
};
Played CheckPlayed(const std::vector<int32_t>& s, size_t frames, size_t written) {
    Played p;
    size_t first = 0;
    while (first < s.size() && s[first] == 0) ++first;
    if (first == s.size()) {
        p.fault = "the ramp never played";
        return p;
    }
    if (s[first] < 1 || size_t(s[first]) - 1 > first || size_t(s[first]) > 2 * frames) {
        p.fault = "the ramp starts with " + std::to_string(s[first]);
        return p;
    }
    p.origin = first - (size_t(s[first]) - 1);
    for (size_t i = 0; i < written && p.origin + i < s.size(); ++i, ++p.checked) {
        const int64_t v = s[p.origin + i], own = int64_t(i) + 1;
        p.frames.push_back(int32_t(v));
        if (v != 0 && (own - v) % int64_t(frames) != 0) {
            p.fault = "frame " + std::to_string(i) + " holds " + std::to_string(v) + ": not a value of its place";
            return p;
        }
    }
    return p;
}

// The two cards' playing on their shared grid, frame for frame: both
// recordings place the stream on one grid (one epoch and rate: card 1 runs
// on card 0's clock over the bus), from one grid frame, and a value heard
// on one card at a grid frame is heard on the other at that frame. The one
// way they can differ: the client wrote a block's frames between the two
// cards' DMA reads of it (late, while the block plays: the cards read one
// after the other at the same grid frame), so one card plays the frames'
// previous content and the other the new; that happens in one block of 16
// frames of a half at most, the same card holding the newer values.
// Compared up to the last two halves written: the stop ends the cards'
// pairs one after the other, so one card may play the last halves on
// where the other is already silent.
// The first fault ("" none); the frames compared and those that differed.
struct InStep {
    size_t compared = 0, differing = 0;
    std::string fault;
    std::string races;  // per half that differed: where, and the values at its first frame that did
};
InStep CompareOnTheGrid(const Played (&p)[2], const Recording (&r)[2], size_t frames, size_t written) {
    InStep out;
    const GridSegment* seg[2];
    size_t end[2] = {0, 0};
    uint64_t start[2];
    for (int c = 0; c < 2; ++c) {
        seg[c] = r[c].segment_of(p[c].origin, &end[c]);
        if (!seg[c]) {
            out.fault = "card " + std::to_string(c) + "'s recording places no frame on a grid";
            return out;
        }
        start[c] = seg[c]->grid_frame + (p[c].origin - seg[c]->file_frame);
    }
    if (seg[0]->epoch_ns != seg[1]->epoch_ns || seg[0]->rate_hz != seg[1]->rate_hz) {
        out.fault = "the cards play on grids of their own (epochs " + std::to_string(seg[0]->epoch_ns) + " and " +
                    std::to_string(seg[1]->epoch_ns) + " ns, rates " + std::to_string(seg[0]->rate_hz) + " and " +
                    std::to_string(seg[1]->rate_hz) + " Hz)";
        return out;
    }
    if (start[0] != start[1]) {
        out.fault = "card 1 plays the stream " + std::to_string(int64_t(start[1] - start[0])) + " frames after card 0";
        return out;
    }
    const size_t n = std::min({p[0].checked, p[1].checked, end[0] - p[0].origin, end[1] - p[1].origin,
                               written - std::min(written, 2 * frames)});
    std::vector<int64_t> raced(n / frames + 1, -1);  // per half: its block that differs, or -1
    std::vector<int> newer(n / frames + 1, -1);      // and the card with the newer values there
    for (size_t i = 0; i < n; ++i, ++out.compared) {
        const int32_t v0 = p[0].frames[i], v1 = p[1].frames[i];
        if (v0 == v1) continue;
        ++out.differing;
        const size_t half = i / frames;
        const int64_t block = int64_t(i / 16);
        const int later = v1 > v0 ? 1 : 0;
        if (raced[half] < 0) {
            raced[half] = block;
            newer[half] = later;
            out.races += "  half " + std::to_string(half) + ", frame " + std::to_string(i % frames) + ": " +
                         std::to_string(v0) + " on card 0, " + std::to_string(v1) + " on card 1\n";
        }
        if (raced[half] != block || newer[half] != later) {
            out.fault = "stream frame " + std::to_string(i) + " (grid frame " + std::to_string(start[0] + i) +
                        ") is " + std::to_string(v0) + " on card 0 and " + std::to_string(v1) + " on card 1";
            return out;
        }
    }
    return out;
}

// A control request of a card's core interface (IOCTL_COREIF_GET): the
// reply's data, or nothing when the request failed.
std::vector<uint8_t> CoreIfGet(HANDLE h, int32_t id, const void* args, size_t argBytes, size_t replyBytes) {
    std::vector<uint8_t> in(4 + argBytes), out(kCoreIfReplyHead + replyBytes);
    std::memcpy(in.data(), &id, 4);
    if (argBytes) std::memcpy(in.data() + 4, args, argBytes);
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_COREIF_GET, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()), &got, nullptr))
        return {};
    COREIF_REPLY head{};
    std::memcpy(&head, out.data(), kCoreIfReplyHead);
    if (head.Result != COREIF_RES_OK || size_t(head.Length) != replyBytes) return {};
    return std::vector<uint8_t>(out.begin() + kCoreIfReplyHead, out.end());
}

// The machine's two ZX8s as their core interfaces report them: one the
// sync bus's master on its internal clock, the other on the bus's clock,
// and in each card's run register (8) the counter's synchronous-start bit,
// which the driver sets only for StartStopMode _SyncBus. The handles are
// closed again (an open one would veto the eject).
void ExpectAMasterAndASlaveStartingInStep(const std::filesystem::path& root) {
    machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));
    int cards = 0, masters = 0, slaves = 0;
    for (HANDLE h : testmachine::open_interfaces(GUID_DEVINTERFACE_COREIF, u"DEV_4780")) {
        ++cards;
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const auto states = CoreIfGet(h, COREIF_REQ_CLOCK_STATES, nullptr, 0, sizeof(TClkSrcStates));
        const REGISTER_VALUE_ARGS word{1, zx8reg::kRun * 4, 0};  // the card's word
        const auto run = CoreIfGet(h, COREIF_REQ_REGISTER_VALUE, &word, sizeof word, sizeof word);
        CloseHandle(h);
        ASSERT_FALSE(states.empty()) << "no clock states";
        ASSERT_FALSE(run.empty()) << "no run register";
        TClkSrcStates s;
        std::memcpy(&s, states.data(), sizeof s);
        REGISTER_VALUE_ARGS r;
        std::memcpy(&r, run.data(), sizeof r);
        masters += s.SyncBusMaster && s.Current != 1;  // on a clock of its own
        slaves += !s.SyncBusMaster && s.Current == 1;  // the sync bus
        EXPECT_EQ(r.Value & zx8reg::kRunSyncStart, zx8reg::kRunSyncStart) << "card " << cards << ": no synchronous start";
    }
    machine::registry::set_current(nullptr);
    EXPECT_EQ(cards, 2);
    EXPECT_EQ(masters, 1) << "no card masters the bus on its own clock";
    EXPECT_EQ(slaves, 1) << "no card follows the bus's clock";
}

// A client streaming on the first output device of each of the two cards
// (the library's order up to START), three reads pending. It selects the
// clock setup "Internal" unless told otherwise, card 0's oscillator: card 0
// becomes the sync bus's master, card 1 runs on the bus's clock, and both
// counters take the mode _SyncBus (the default, "Present Clock Setup",
// leaves both cards on their own oscillators and their counters _Autonom).
struct Stream {
    HANDLE h = INVALID_HANDLE_VALUE;
    uint64_t client = 0;
    const char* setup = "Internal";
    int32_t frames = 0;
    int32_t most_frames = 512;  // the buffer size's limit (the driver's own may be lower)
    PendingReads reads;
    ASIO_BUFFER_INFO infos[4] = {};

    // Up to the buffers.
    void prepare() {
        h = OpenAsioWhenFree();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(Call(h, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8), 0u);
        ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
        uint64_t address = 0;
        ASSERT_EQ(Call(h, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8), 0u);
        const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
        ASSERT_EQ(head->NumOutputDevices % 2, 0u);
        const auto* outputs = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->OutputDevices);
        // The cards' devices in card order: the first output of each card.
        const uint32_t second = head->NumOutputDevices / 2;
        const uint32_t ids[2] = {outputs[0].DeviceId, outputs[second].DeviceId};
        // A fixed selection numbers its channels in the order of its
        // devices, two each: card 1's device follows card 0's.
        const int32_t channels[4] = {0, 1, 2, 3};
        ASSERT_TRUE(reads.issue(h));
        auto init = InitRequest(client);
        ASIO_INIT_REQUEST r;
        std::memcpy(&r, init.data(), sizeof r);
        r.NumDevices = 2;
        init.resize(kAsioInitRequestHead + 8);
        std::memcpy(init.data(), &r, kAsioInitRequestHead);
        std::memcpy(init.data() + kAsioInitRequestHead, ids, 8);
        ASSERT_EQ(Call(h, IOCTL_ASIO_INIT, init.data(), DWORD(init.size()), nullptr, 0), 0u);
        ASSERT_NO_FATAL_FAILURE(SelectClockSetup(h, client, setup));
        int32_t sizes[4] = {};
        ASSERT_EQ(Call(h, IOCTL_ASIO_GET_BUFFER_SIZE, &client, 8, sizes, 16), 0u);
        // A size with room for a loaded machine: a message comes every 10 ms.
        frames = sizes[2];
        ASSERT_GT(frames, 0);
        while (frames * 2 <= std::min(sizes[1], most_frames) && frames * 2 % sizes[3] == 0) frames *= 2;
        const struct {
            uint64_t client;
            int32_t count;
            int32_t size;
        } __attribute__((packed)) create{client, 4, frames};
        for (int i = 0; i < 4; ++i) {
            infos[i].ChannelNum = channels[i];
            ASIO_CHANNEL_INFO_EX ci{};
            ci.Channel = channels[i];
            ASSERT_EQ(Call(h, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &ci, sizeof ci), 0u);
            EXPECT_EQ(ci.DeviceId, ids[i / 2]) << "channel " << channels[i];
        }
        ASSERT_EQ(Call(h, IOCTL_ASIO_CREATE_BUFFERS, &create, 16, infos, sizeof infos), 0u);
        for (auto& b : infos)
            for (uint64_t half : b.Buffers) ASSERT_TRUE(Readable(half)) << "a half is not mapped into the client";
    }
    void go() { ASSERT_EQ(Call(h, IOCTL_ASIO_START, &client, 8, nullptr, 0), 0u); }
    void start() {
        ASSERT_NO_FATAL_FAILURE(prepare());
        ASSERT_NO_FATAL_FAILURE(go());
    }
};

// The init request names priority 31: the driver raises the client's
// thread to it at the start and puts it back to 8 at the stop, read back
// from the host's scheduler (the thread here, served through simhost).
TEST(AsioClient, TheClientThreadRunsAtTheInitPriorityFromStartToStop) {
    if (!machine::priority::realtime_allowed()) GTEST_SKIP() << "the host allows no real-time class here";
    namespace prio = machine::priority;
    const int me = prio::current_tid();
    ASSERT_EQ(prio::read(me), prio::for_level(prio::kLevelNormal));
    AsioHost m("priority");
    ASSERT_TRUE(m.serving()) << m.host().output();
    Stream st;
    ASSERT_NO_FATAL_FAILURE(st.start());
    EXPECT_EQ(prio::read(me), prio::for_level(31)) << "raised at the start";
    EXPECT_TRUE(prio::read(me).realtime());
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_STOP, &st.client, 8, nullptr, 0), 0u);
    EXPECT_EQ(prio::read(me), prio::for_level(prio::kLevelNormal)) << "back to 8 at the stop";
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_DISPOSE_BUFFERS, &st.client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_EXIT, &st.client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_CLOSE, &st.client, 8, nullptr, 0), 0u);
    ASSERT_TRUE(CloseHandle(st.h));
    EXPECT_EQ(m.host().stop(), 0) << m.host().output();
}

std::atomic<int> g_read_routines{0};
void CountRead(DWORD, DWORD, LPOVERLAPPED) { g_read_routines.fetch_add(1); }

uint64_t ProcessContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
}

// While this thread's alertable wait reads the channel itself (its read's
// completion routine runs here), the session's receiver thread sleeps: the
// process does not wake every few milliseconds for nothing.
TEST(AsioClient, TheReceiverSleepsWhileAnAlertableWaitReadsTheChannel) {
    AsioHost m("receiver");
    ASSERT_TRUE(m.serving()) << m.host().output();
    HANDLE h = OpenAsio();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::array<uint8_t, sizeof(ASIO_SWITCH_MSG)> buffer{};
    OVERLAPPED ov{};
    g_read_routines = 0;
    ASSERT_TRUE(ReadFileEx(h, buffer.data(), DWORD(buffer.size()), &ov, CountRead));
    SleepEx(20, TRUE);  // the wait takes the channel over
    const uint64_t before = ProcessContextSwitches();
    EXPECT_EQ(SleepEx(500, TRUE), 0u) << "no message: the read stays pending";
    const uint64_t woke = ProcessContextSwitches() - before;
    EXPECT_LT(woke, 20u) << "the process woke " << woke << " times in half a second of waiting";
    ASSERT_TRUE(CloseHandle(h));
    for (int i = 0; i < 100 && g_read_routines.load() == 0; ++i) SleepEx(50, TRUE);
    EXPECT_EQ(g_read_routines.load(), 1) << "the cancelled read's routine ran in this thread's wait";
    EXPECT_EQ(m.host().stop(), 0) << m.host().output();
}

// A completion routine that outlasts the lease after its wait: the
// receiver thread takes the channel over meanwhile, so that another
// thread's request, which no wait reads, still ends. The routine's wait
// ends within the lease of the wait before it, whose timer is still due.
struct HeldRoutine {
    HANDLE h = nullptr;
    OVERLAPPED other{};  // another thread's read, cancelled from the routine
    std::atomic<int> quick{0};
    std::atomic<bool> held_done{false};
    bool other_ended = false;
} g_held;
void QuickRead(DWORD, DWORD, LPOVERLAPPED) { g_held.quick.fetch_add(1); }
void HoldingRead(DWORD, DWORD, LPOVERLAPPED) {
    CancelIoEx(g_held.h, &g_held.other);
    for (int i = 0; i < 2000 && !HasOverlappedIoCompleted(&g_held.other); ++i) Sleep(1);
    g_held.other_ended = HasOverlappedIoCompleted(&g_held.other);
    g_held.held_done = true;
}

TEST(AsioClient, TheReceiverReadsTheChannelWhileACompletionRoutineHoldsOn) {
    AsioHost m("heldroutine");
    ASSERT_TRUE(m.serving()) << m.host().output();
    g_held.h = OpenAsio();
    ASSERT_NE(g_held.h, INVALID_HANDLE_VALUE);
    std::array<std::array<uint8_t, sizeof(ASIO_SWITCH_MSG)>, 3> buffers{};
    OVERLAPPED first{}, second{};
    std::atomic<bool> issued{false}, checked{false};
    g_read_routines = 0;
    std::thread other([&] {
        ASSERT_TRUE(ReadFileEx(g_held.h, buffers[2].data(), DWORD(buffers[2].size()), &g_held.other, CountRead));
        issued = true;
        while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no wait that reads the channel
        for (int i = 0; i < 100 && g_read_routines.load() == 0; ++i) SleepEx(50, TRUE);
    });
    while (!issued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ReadFileEx(g_held.h, buffers[0].data(), DWORD(buffers[0].size()), &first, QuickRead));
    ASSERT_TRUE(ReadFileEx(g_held.h, buffers[1].data(), DWORD(buffers[1].size()), &second, HoldingRead));
    std::thread canceller([&] {
        CancelIoEx(g_held.h, &first);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CancelIoEx(g_held.h, &second);
    });
    // The two cancellations may end in either order, and a read's status
    // is set before its routine runs: wait until both routines have run.
    EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
    for (int i = 0; i < 3 && (g_held.quick.load() == 0 || !g_held.held_done.load()); ++i) {
        EXPECT_EQ(SleepEx(5000, TRUE), WAIT_IO_COMPLETION);
    }
    canceller.join();
    checked = true;
    other.join();
    EXPECT_EQ(g_held.quick.load(), 1);
    EXPECT_TRUE(g_held.other_ended) << "the other thread's read did not end while the routine ran";
    EXPECT_EQ(g_read_routines.load(), 1) << "its routine ran in its own wait";
    ASSERT_TRUE(CloseHandle(g_held.h));
    EXPECT_EQ(m.host().stop(), 0) << m.host().output();
}

std::string RecordingCard(const std::filesystem::path& dir, int slot, const std::string& more = "") {
    return std::to_string(slot) + ":4780,sync_bus=one," + more + "record_outputs=2,record=" +
           (dir / ("out" + std::to_string(slot) + ".wav")).string();
}

// Two ZX8 cards cabled to one sync bus, each recording what it plays; the
// client runs them on one card's clock (that card the bus's master, the
// other its slave, both counters _SyncBus), selects the first output device
// of each,
// streams a ramp through the halves the messages name, and both cards play
// it on their shared grid frame for frame. The host's scheduling may make
// the client late: a message goes missing only while the client has no
// read queued, and a half written late plays its previous content at its
// start, on either card (CheckPlayed); the two cards differ only where the
// client's late write fell between their reads of one block
// (CompareOnTheGrid).
void StreamARampInStep(const char* name, const char* records, const char* setup, const std::string& second_card) {
    const auto dir = FreshRoot(records);
    std::filesystem::create_directories(dir);
    constexpr int kCycles = 1000;
    size_t frames = 0, written = 0;
    int gaps = 0;
    {
        AsioHost m(name, {"--card", RecordingCard(dir, 0), "--card", RecordingCard(dir, 1, second_card)});
        ASSERT_TRUE(m.serving()) << m.host().output();
        Stream st;
        st.setup = setup;
        ASSERT_NO_FATAL_FAILURE(st.prepare());
        ASSERT_NO_FATAL_FAILURE(ExpectAMasterAndASlaveStartingInStep(m.root()));
        ASSERT_NO_FATAL_FAILURE(st.go());
        HANDLE h = st.h;
        const uint64_t client = st.client;
        frames = size_t(st.frames);
        auto& reads = st.reads;
        auto& infos = st.infos;
        // 1000 messages, the position in buffer-size steps; the ramp goes
        // into the half each message names, on every channel.
        uint64_t position = 0, switched = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const size_t slot = size_t(cycle % 3);
            auto& ov = reads.ov[slot];
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0) << "no message at cycle " << cycle;
            ASSERT_EQ(static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal)), STATUS_SUCCESS);
            ASIO_SWITCH_MSG msg;
            std::memcpy(&msg, reads.buffer[slot].data(), sizeof msg);
            ASSERT_EQ(msg.Code, NTFY_ASIO_SWITCH);
            ASSERT_EQ(msg.Client, client);
            ASSERT_LE(msg.BufferIndex, 1u);
            if (cycle == 0) {
                ASSERT_EQ(+msg.SamplePosition, 0u);
            } else {
                ASSERT_GT(+msg.SamplePosition, position) << "cycle " << cycle;
                ASSERT_EQ((msg.SamplePosition - position) % frames, 0u) << "cycle " << cycle;
                // This read was queued before the previous message went:
                // the driver had it at every switch since.
                if (int64_t(switched) > reads.queued[slot]) {
                    ASSERT_EQ(+msg.SamplePosition, position + frames)
                        << "cycle " << cycle << ": switches passed with a read queued";
                }
                gaps += msg.SamplePosition != position + frames;
            }
            position = msg.SamplePosition;
            switched = msg.SystemTime;
            for (size_t f = 0; f < frames; ++f)
                for (auto& b : infos)
                    reinterpret_cast<int32_t*>(b.Buffers[msg.BufferIndex])[f] = int32_t(position + f + 1);
            ASSERT_TRUE(reads.reissue(h, slot));
        }
        written = size_t(position) + frames;
        ASSERT_EQ(Call(h, IOCTL_ASIO_STOP, &client, 8, nullptr, 0), 0u);
        ASSERT_EQ(Call(h, IOCTL_ASIO_DISPOSE_BUFFERS, &client, 8, nullptr, 0), 0u);
        for (auto& b : infos) EXPECT_FALSE(Readable(b.Buffers[0])) << "a view is left in the client";
        ASSERT_EQ(Call(h, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), 0u);
        ASSERT_EQ(Call(h, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), 0u);
        ASSERT_TRUE(CloseHandle(h));
        reads.expect_all(STATUS_CANCELLED);
        // Every pair closed: both cards' query-removes are accepted, which
        // also ends their recordings.
        EXPECT_EQ(Eject(m.root(), 0), STATUS_SUCCESS);
        EXPECT_EQ(Eject(m.root(), 1), STATUS_SUCCESS);
        EXPECT_EQ(m.host().stop(), 0) << m.host().output();
    }
    Recording recorded[2];
    Played played[2];
    for (int slot = 0; slot < 2; ++slot) {
        recorded[slot] = Recorded(dir / ("out" + std::to_string(slot) + ".wav"));
        played[slot] = CheckPlayed(recorded[slot].samples, frames, written);
        EXPECT_EQ(played[slot].fault, "") << "card " << slot;
        // Every half written before the stop is played (the last one or two
        // may not be, at the stop).
        EXPECT_GE(played[slot].checked, written - 2 * frames) << "card " << slot;
    }
    if (::testing::Test::HasFailure()) return;  // the recordings are kept for a look
    const InStep step = CompareOnTheGrid(played, recorded, frames, written);
    EXPECT_EQ(step.fault, "");
    EXPECT_GE(step.compared, written - 2 * frames) << "the stream's frames on one grid segment";
    size_t fresh = 0;
    for (size_t h = 0; h < step.compared / frames; ++h) fresh += played[0].frames[h * frames] == int32_t(h * frames + 1);
    std::printf("%zu halves on one grid: %zu frames differ between the cards, %zu halves played in time on card 0; "
                "%d cycles without a read\n",
                step.compared / frames, step.differing, fresh, gaps);
    std::printf("%s", step.races.c_str());
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);  // kept for a look at a failure
}

TEST(AsioClient, TwoCardsOnOneSyncBusStreamARampInStep) {
    StreamARampInStep("stream", "stream-records", "Internal", "");  // card 0's oscillator
}

// The bus's master is the second card, whose pairs the start list names
// last: the first card's start still waits for it.
TEST(AsioClient, TwoCardsOnTheSecondCardsWordClockStreamARampInStep) {
    StreamARampInStep("stream-word", "stream-word-records", "Card 2 Word/Super-Clock", "word=48000,");
}

// The child side: streams until it is killed.
TEST(AsioChild, DISABLED_Stream) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-mid-stream test";
    static Stream st;
    ASSERT_NO_FATAL_FAILURE(st.start());
    for (int cycle = 0; cycle < 10; ++cycle) {
        auto& ov = st.reads.ov[size_t(cycle % 3)];
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
        ResetEvent(ov.hEvent);
        ASSERT_FALSE(ReadFile(st.h, st.reads.buffer[size_t(cycle % 3)].data(), sizeof(ASIO_SWITCH_MSG), nullptr, &ov));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // killed long before
}

// A new client streams on the devices a gone client held and ends in the
// library's order; then both cards' query-removes are accepted: nothing of
// the gone client holds them.
void StreamAgainAndEject(AsioHost& m) {
    Stream st;
    ASSERT_NO_FATAL_FAILURE(st.start());
    ASSERT_EQ(WaitForSingleObject(st.reads.ov[0].hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_STOP, &st.client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_DISPOSE_BUFFERS, &st.client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_EXIT, &st.client, 8, nullptr, 0), 0u);
    ASSERT_EQ(Call(st.h, IOCTL_ASIO_CLOSE, &st.client, 8, nullptr, 0), 0u);
    ASSERT_TRUE(CloseHandle(st.h));
    EXPECT_EQ(Eject(m.root(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Eject(m.root(), 1), STATUS_SUCCESS);
}

// A client killed mid-stream without EXIT: its reads end, its pairs stop,
// the cards' later interrupts touch nothing of it (simhost under
// AddressSanitizer: the stop at CLEANUP finds the INIT thread, long gone,
// through the reference the driver holds), and both cards are free again.
TEST(AsioClient, AClientKilledMidStreamLeavesNothing) {
    const auto dir = FreshRoot("killed-records");
    std::filesystem::create_directories(dir);
    {
        AsioHost m("killed-stream", {"--card", RecordingCard(dir, 0), "--card", RecordingCard(dir, 1)});
        ASSERT_TRUE(m.serving()) << m.host().output();
        {
            Child child("AsioChild.DISABLED_Stream", m.root());
            ASSERT_TRUE(child.wait_line("ready")) << "the child did not stream";
            child.kill_now();
        }
        std::this_thread::sleep_for(300ms);  // interrupts go on meanwhile
        // The dead one's selection is gone.
        ASSERT_NO_FATAL_FAILURE(StreamAgainAndEject(m));
        EXPECT_EQ(m.host().stop(), 0) << m.host().output();
    }
    std::filesystem::remove_all(dir);
}

// The child side: a process of the machine that closes each handle whose
// value comes on its standard input.
TEST(AsioChild, DISABLED_CloseDuplicates) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the closed-by-another-process test";
    // Its first request connects it: from then on it is a process of the machine.
    HANDLE own = OpenAsio();
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(own));
    std::printf("joined\n");
    std::fflush(stdout);
    std::string line;
    for (int n = 1; std::getline(std::cin, line) && line != "end"; ++n) {
        ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(line, nullptr, 16)))));
        std::printf("closed %d\n", n);
        std::fflush(stdout);
    }
}

// A streaming client's handle duplicated into another process: this
// process closes its own handle mid-stream, the other one closes the last,
// and CLEANUP there tears the client down. The reads still queued end
// cancelled, the pairs stop (the next client streams on the same devices),
// the cards' later interrupts touch nothing of the client (simhost under
// AddressSanitizer), and both cards are free.
TEST(AsioClient, AClientClosedByAnotherProcessLeavesNothing) {
    AsioHost m("closed-elsewhere", {"--card", "0:4780,sync_bus=one", "--card", "1:4780,sync_bus=one"});
    ASSERT_TRUE(m.serving()) << m.host().output();
    Child child("AsioChild.DISABLED_CloseDuplicates", m.root());
    ASSERT_TRUE(child.wait_line("joined")) << child.output();
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    // The cards' switches take a queued read each, one a buffer (some 50 ms
    // at the largest size): a machine slow enough leaves none queued at the
    // last close, and the client streams once more.
    size_t cancelled = 0;
    int round = 0;
    while (cancelled == 0 && round < 5) {
        SCOPED_TRACE("round " + std::to_string(++round));
        Stream st;
        st.most_frames = 1 << 20;
        ASSERT_NO_FATAL_FAILURE(st.start());
        HANDLE theirs = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), st.h, process, &theirs, 0, FALSE, DUPLICATE_SAME_ACCESS))
            << GetLastError();
        // Streaming: after the third message the reads are queued again in order.
        for (size_t cycle = 0; cycle < 3; ++cycle) {
            auto& ov = st.reads.ov[cycle];
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0) << "no message at cycle " << cycle;
            ASSERT_EQ(static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal)), STATUS_SUCCESS);
            ASSERT_TRUE(st.reads.reissue(st.h, cycle));
        }
        ASSERT_TRUE(CloseHandle(st.h));
        char value[32];
        std::snprintf(value, sizeof value, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(theirs)));
        ASSERT_TRUE(child.send_line(value));
        ASSERT_TRUE(child.wait_line("closed " + std::to_string(round))) << child.output();
        // The switches until then took the first reads, each with its
        // message; the rest ended at CLEANUP, cancelled, with no bytes.
        for (size_t i = 0; i < st.reads.ov.size(); ++i) {
            auto& ov = st.reads.ov[i];
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0) << "read " << i << " never ended";
            const NTSTATUS status = static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal));
            if (status == STATUS_SUCCESS && cancelled == 0) {
                ASIO_SWITCH_MSG msg;
                std::memcpy(&msg, st.reads.buffer[i].data(), sizeof msg);
                EXPECT_EQ(msg.Client, st.client) << "read " << i;
                continue;
            }
            EXPECT_EQ(RtlNtStatusToDosError(status), ERROR_OPERATION_ABORTED) << "read " << i;
            EXPECT_EQ(ov.InternalHigh, 0u) << "read " << i;
            ++cancelled;
        }
        // The buffers' views went from this process, though the other one closed.
        for (auto& b : st.infos) EXPECT_FALSE(Readable(b.Buffers[0])) << "a view is left in the client";
        std::printf("round %d: %zu of 3 reads cancelled at the last close (%d frames a buffer)\n", round, cancelled,
                    st.frames);
    }
    EXPECT_GE(cancelled, 1u) << "the switches took every read before the last close, " << round << " times";
    CloseHandle(process);
    ASSERT_TRUE(child.send_line("end"));
    EXPECT_EQ(child.wait_exit(), 0) << child.output();
    std::this_thread::sleep_for(300ms);  // interrupts go on meanwhile
    ASSERT_NO_FATAL_FAILURE(StreamAgainAndEject(m));
    EXPECT_EQ(m.host().stop(), 0) << m.host().output();
}

}  // namespace
