// The service's port over the core-interface library, on the one-line
// machine: the card events reach the service's callback with its record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/DvCoreIfPort.h"
#include "testmachine/machine.h"

namespace {

struct Seen {
    DCIF_HCARD card;
    DWORD event;
    DCIF_CARD_INFO info;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

void OnEvent(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info) {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.push_back({card, event, *info});
    g_changed.notify_all();
}

TEST(LibraryPort, CardEventsReachTheServicesCallback) {
    testmachine::Machine m;
    ASSERT_EQ(m.plug(0, 0x4982, 0x02), 0);
    IDvCoreIf& port = svcLibraryCoreIf();
    DWORD version = 0;
    ASSERT_EQ(port.dcif_Init(&version), DCIF_OK);
    EXPECT_EQ(version, 0x04030600u);
    ASSERT_EQ(port.dcif_RegisterCallback(OnEvent, nullptr, 0), DCIF_OK);
    EXPECT_EQ(port.ResultText(port.dcif_RegisterCallback(OnEvent, nullptr, 0)), L"DCIF_ERR_REGISTERED");
    {
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_EQ(g_seen.size(), 1u);  // replayed before the return
        EXPECT_EQ(g_seen[0].event, DWORD(dcifev_pnp_AddHw));
        EXPECT_NE(g_seen[0].card, nullptr);
        EXPECT_EQ(g_seen[0].info.ProductInfo.PID, 0x34393832u);  // "4982"
    }
    ASSERT_EQ(m.plug(1, 0x4982, 0x02), 0);
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(testmachine::wait_for(g, g_changed, std::chrono::seconds(5), [] { return g_seen.size() == 2; }));
        EXPECT_NE(g_seen[1].card, g_seen[0].card);
    }
    EXPECT_EQ(port.dcif_UnregisterCallback(OnEvent, nullptr), DCIF_OK);
    EXPECT_EQ(port.ResultText(port.dcif_UnregisterCallback(OnEvent, nullptr)), L"DCIF_ERR_PARAMETER");
    EXPECT_EQ(port.dcif_Done(), DCIF_OK);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
