// The one-line machine as a test sees it through Win32: a card's interface
// found with SetupDi, its handle, its settings block; the clock moving by
// itself when the test waits; the root kept away from a user's machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "tavrinzx8/card_config.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/setupapi.h"
#include "win32/time.h"
#include "win32/wait.h"

namespace {

std::vector<std::u16string> CoreIfPaths() { return testmachine::interface_paths(GUID_DEVINTERFACE_COREIF); }

TEST(TestMachine, ACardIsReachedThroughWin32) {
    testmachine::Machine m;
    std::string state;
    ASSERT_EQ(m.plug(0, 0x4982, 0x02, &state), 0);  // firmware-update-only: it starts without its hardware start
    EXPECT_EQ(state, "started");
    const auto paths = CoreIfPaths();
    ASSERT_EQ(paths.size(), 1u);
    HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    TCardConfig block{};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &block, sizeof block, &got, nullptr));
    EXPECT_EQ(got, sizeof block);
    EXPECT_EQ(block.ProductInfo.PID, 0x34393832u);  // "4982"
    CloseHandle(h);
    EXPECT_EQ(m.shutdown(), "");  // the card still in: the shutdown removes it (the unload waits on the clock)
}

// The last card pulled while a handle holds it: its removal, and the
// driver's unload with its sleep on the machine clock, run on the I/O
// manager's worker once the handle closes. A shutdown at that very moment
// waits for them and ends.
TEST(TestMachine, AShutdownRightAfterTheLastCardWasPulledEnds) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto m = std::make_unique<testmachine::Machine>();
        ASSERT_EQ(m->plug(0, 0x4780), 0);
        const auto paths = CoreIfPaths();
        ASSERT_EQ(paths.size(), 1u);
        HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(m->pull(0), 0);
        CloseHandle(h);
        // A hang ends the test binary (this thread cannot both wait and be watched).
        std::promise<void> finished;
        std::thread watchdog([f = finished.get_future()]() mutable {
            if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                std::fprintf(stderr, "the shutdown hangs\n");
                std::_Exit(1);
            }
        });
        EXPECT_EQ(m->shutdown(), "");
        finished.set_value();
        watchdog.join();
        m.reset();
    }
}

TEST(TestMachine, TimeMovesWhenTheTestWaits) {
    testmachine::Machine m;
    const ULONGLONG before = GetTickCount64();
    const auto start = std::chrono::steady_clock::now();
    Sleep(30000);
    EXPECT_GE(GetTickCount64() - before, 30000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(m.shutdown(), "");
}

TEST(TestMachine, TheRootIsAFreshFolderBelowTheTestsOwn) {
    const char* env = std::getenv("ZX8_MACHINE");
    std::filesystem::path root;
    {
        testmachine::Machine m;
        root = m.root();
        EXPECT_TRUE(std::filesystem::is_directory(root));
        if (env && *env) {
            EXPECT_EQ(root.parent_path(), std::filesystem::path(env));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
