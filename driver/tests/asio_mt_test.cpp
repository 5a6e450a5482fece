// The ASIO device's per-open state under several threads of one client:
// the buffer-size list mapped by concurrent calls on one handle while the
// same handle's client is initialised and exited again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "asio/asio_engine.h"
#include "driver_machine.h"
#include "kernel/ps.h"
#include "support/asio_user.h"
#include "tavrinzx8/asio_device.h"

namespace {

TEST(AsioMt, SizeListCallsOnOneHandleRaceNeitherEachOtherNorExit) {
    DriverMachine m;
    m.plug_started(0, 0x4780);
    auto app = kernel::create_process(u"asiohost.exe");
    auto f = asio_user::Open(*app);
    ASSERT_TRUE(f);
    const uint64_t client = asio_user::OpenClient(*app, *f);
    std::mutex seenMutex;
    std::set<uint64_t> seen;  // every list address handed out
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                ASIO_BUFFER_SIZE_LIST list{};
                const uint64_t unused = 0;
                if (asio_user::Call(*app, *f, IOCTL_ASIO_MAP_BUFFER_SIZE_LIST, &unused, 8, &list, sizeof list) !=
                        STATUS_SUCCESS ||
                    list.Entries == 0 || list.NumEntries < 2)
                    ++failures;
                const uint64_t entries = list.Entries;  // packed: a copy
                std::lock_guard g(seenMutex);
                seen.insert(entries);
            }
        });
    // EXIT unmaps the open's view as well.
    threads.emplace_back([&] {
        const auto init = asio_user::InitRequest(client);
        while (!stop) {
            if (asio_user::Call(*app, *f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0) !=
                    STATUS_SUCCESS ||
                asio_user::Call(*app, *f, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0) != STATUS_SUCCESS)
                ++failures;
        }
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(failures.load(), 0);
    // One view of the list stays: the last call's.
    ASIO_BUFFER_SIZE_LIST list{};
    const uint64_t unused = 0;
    ASSERT_EQ(asio_user::Call(*app, *f, IOCTL_ASIO_MAP_BUFFER_SIZE_LIST, &unused, 8, &list, sizeof list),
              STATUS_SUCCESS);
    const uint64_t last = list.Entries;
    seen.insert(last);
    size_t mapped = 0;
    for (uint64_t address : seen) {
        kernel::ViewInfo view{};
        mapped += app->find_view(address, &view) ? 1 : 0;
    }
    EXPECT_EQ(mapped, 1u);
    EXPECT_EQ(asio_user::Call(*app, *f, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), STATUS_SUCCESS);
    kernel::run_in_process(*app, [&] { f->close(); });
    f.reset();
    {
        kernel::ViewInfo view{};
        EXPECT_FALSE(app->find_view(last, &view)) << "the handle's close takes the view";
    }
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
