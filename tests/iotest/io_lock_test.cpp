// A lock of a simhost client's memory that outlives its request: the
// driver writes the locked bytes from a DPC later and the client sees each
// write with no request of its own, as the kernel's writes to its pages on
// Windows; the unlock after the client died harms nobody.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iotest_simhost.h"

namespace {

using namespace iotest;
using namespace std::chrono_literals;

HANDLE open_device() {
    return CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool ioctl(HANDLE h, uint32_t code, const void* in = nullptr, DWORD in_bytes = 0) {
    DWORD n = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), in_bytes, nullptr, 0, &n, nullptr) != FALSE;
}

// The bytes the host's connection thread writes behind the program's back,
// as the kernel writes a locked page: read as the hardware would.
__attribute__((no_sanitize("thread"))) uint32_t peek(const uint8_t* p) {
    const volatile uint8_t* b = p;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(SimhostLock, TheClientSeesEachRefillOfALockThatOutlivesItsRequest) {
    with_simhost("hold", [](SimhostProcess&, const std::filesystem::path&) {
        HANDLE h = open_device();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Three pages, neither end on a page boundary.
        std::vector<uint8_t> memory(3 * 4096, 0xAB);
        uint8_t* first = memory.data() + 100;
        const uint32_t length = 2 * 4096 + 40;
        uint8_t* last = first + length - 4;
        constexpr uint32_t kTicks = 60;
        IoTestHold q{reinterpret_cast<uint64_t>(first), length, kTicks, 2, 0};
        ASSERT_TRUE(ioctl(h, IOCTL_IOTEST_HOLD, &q, sizeof q));
        // The client writes its own byte in the middle while the kernel holds the range.
        first[4096] = 0x11;

        // No request from here on: only the DPC's writes arrive.
        std::set<uint32_t> seen;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((peek(first) != kTicks || peek(last) != kTicks) && std::chrono::steady_clock::now() < until) {
            seen.insert(peek(first));
            std::this_thread::sleep_for(200us);
        }
        EXPECT_EQ(peek(first), kTicks);
        EXPECT_EQ(peek(last), kTicks);
        seen.erase(0xABABABABu);
        EXPECT_GE(seen.size(), 3u) << "the refills did not arrive one by one";
        for (uint32_t v : seen) EXPECT_LE(v, kTicks);

        // The unlock sends only what the kernel changed: the client's own
        // byte and every byte the driver left alone stay as they were.
        ASSERT_TRUE(ioctl(h, IOCTL_IOTEST_RELEASE));
        EXPECT_EQ(first[4096], 0x11);
        size_t changed = 0;
        for (size_t i = 0; i < memory.size(); ++i) {
            uint8_t* p = memory.data() + i;
            const bool word = (p >= first && p < first + 4) || (p >= last && p < last + 4);
            if (!word && p != first + 4096 && *p != 0xAB) ++changed;
        }
        EXPECT_EQ(changed, 0u);

        // Locked bytes that are not in the client: refused, nothing held.
        IoTestHold bad{0x10, 64, 1, 1, 0};
        EXPECT_FALSE(ioctl(h, IOCTL_IOTEST_HOLD, &bad, sizeof bad));
        EXPECT_TRUE(ioctl(h, IOCTL_IOTEST_HOLD, &q, sizeof q));
        EXPECT_TRUE(ioctl(h, IOCTL_IOTEST_RELEASE));
        CloseHandle(h);
    });
}

// The child side: holds its memory locked with the DPC writing it until killed.
TEST(IoChild, DISABLED_HoldMemory) {
    const char* root = std::getenv("IOTEST_CHILD_ROOT");
    if (!root) GTEST_SKIP() << "run by the lock test";
    use_remote_machine(root);
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    static std::vector<uint8_t> memory(2 * 4096);
    IoTestHold q{reinterpret_cast<uint64_t>(memory.data()), uint32_t(memory.size()), 1u << 30, 1, 0};
    ASSERT_TRUE(ioctl(h, IOCTL_IOTEST_HOLD, &q, sizeof q));
    while (peek(memory.data()) < 3) std::this_thread::sleep_for(1ms);
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // killed long before
}

TEST(SimhostLock, TheUnlockAfterTheClientDiedHarmsNobody) {
    with_simhost("hold-dead", [](SimhostProcess& host, const std::filesystem::path& root) {
        HANDLE h = open_device();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const IoTestStats before = stats(h);
        {
            ChildProcess child("IoChild.DISABLED_HoldMemory", {"IOTEST_CHILD_ROOT=" + root.string()});
            std::string line;
            bool ready = false;
            while (!ready && child.read_line(&line, 30000)) ready = line == "ready";
            ASSERT_TRUE(ready) << "the child did not see its locked memory written";
            child.kill_now();
        }
        // The dead client's handle is closed; the DPC goes on writing its lock.
        for (int i = 0; i < 1000 && stats(h).closes != before.closes + 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(stats(h).closes, before.closes + 1);
        std::this_thread::sleep_for(50ms);
        // Another process ends the lock of the dead one's memory.
        EXPECT_TRUE(ioctl(h, IOCTL_IOTEST_RELEASE));
        EXPECT_TRUE(host.running());
        // The device serves on, and a new hold of live memory works.
        std::vector<uint8_t> memory(64);
        IoTestHold q{reinterpret_cast<uint64_t>(memory.data()), 64, 2, 1, 0};
        EXPECT_TRUE(ioctl(h, IOCTL_IOTEST_HOLD, &q, sizeof q));
        for (int i = 0; i < 2000 && peek(memory.data()) != 2; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(peek(memory.data()), 2u);
        EXPECT_TRUE(ioctl(h, IOCTL_IOTEST_RELEASE));
        CloseHandle(h);
    });
}

}  // namespace
