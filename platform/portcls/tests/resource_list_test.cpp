// The resource-list object: entries by type, raw and translated side by
// side, sublists, and refused inputs.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/keboot.h"
#include "portcls/resource_list.h"

namespace {

class ResourceListTest : public ::testing::Test {
protected:
    void SetUp() override { kernel::boot(); }
    void TearDown() override {
        const kernel::ShutdownReport r = kernel::shutdown();
        EXPECT_EQ(r.leak_report, "");
    }
    // memories memory ranges at 0xF0000000 + i MB, then one interrupt.
    static std::vector<UCHAR> List(ULONG memories, bool translated, ULONG ports = 0) {
        const ULONG n = memories + 1 + ports;
        std::vector<UCHAR> bytes(CmResourceListSize(n));
        auto* l = reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data());
        l->Count = 1;
        l->List[0].InterfaceType = PCIBus;
        l->List[0].PartialResourceList.Count = n;
        auto d = [&](ULONG i) -> CM_PARTIAL_RESOURCE_DESCRIPTOR& { return *CmPartialDescriptor(l, i); };
        for (ULONG i = 0; i < memories; ++i) {
            d(i).Type = CmResourceTypeMemory;
            d(i).u.Memory.Start.QuadPart = 0xF0000000 + i * 0x100000;
            d(i).u.Memory.Length = 0x10000;
        }
        d(memories).Type = CmResourceTypeInterrupt;
        d(memories).u.Interrupt.Vector = translated ? 0x40 : 16;
        d(memories).u.Interrupt.Level = translated ? 5 : 16;
        for (ULONG i = 0; i < ports; ++i) d(memories + 1 + i).Type = CmResourceTypePort;
        return bytes;
    }
};

TEST_F(ResourceListTest, FindsEntriesByTypeOnBothSides) {
    auto raw = List(2, false);
    auto translated = List(2, true);
    PRESOURCELIST list = nullptr;
    ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, reinterpret_cast<PCM_RESOURCE_LIST>(translated.data()),
                                reinterpret_cast<PCM_RESOURCE_LIST>(raw.data())),
              STATUS_SUCCESS);
    EXPECT_EQ(list->NumberOfEntries(), 3u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeMemory), 2u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeInterrupt), 1u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypePort), 0u);
    const LONGLONG second = list->FindTranslatedEntry(CmResourceTypeMemory, 1)->u.Memory.Start.QuadPart;
    EXPECT_EQ(second, 0xF0100000);
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 0x40u);
    EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 16u);
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeMemory, 2), nullptr);
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeDma, 0), nullptr);
    // The lists are copies.
    raw[sizeof(CM_RESOURCE_LIST) - sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)] = CmResourceTypePort;
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeMemory), 2u);

    PRESOURCELIST sub = nullptr;
    ASSERT_EQ(PcNewResourceSublist(&sub, nullptr, NonPagedPool, list, 1), STATUS_SUCCESS);
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypeInterrupt, 0), STATUS_SUCCESS);
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypeMemory, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sub->AddEntryFromParent(list, CmResourceTypePort, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sub->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Level, 16u);
    EXPECT_EQ(sub->Release(), 0u);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceListTest, RefusesListsOfDifferentLengths) {
    auto raw = List(1, false);
    auto translated = List(2, true);
    PRESOURCELIST list = reinterpret_cast<PRESOURCELIST>(1);
    EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, reinterpret_cast<PCM_RESOURCE_LIST>(translated.data()),
                                reinterpret_cast<PCM_RESOURCE_LIST>(raw.data())),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, reinterpret_cast<PCM_RESOURCE_LIST>(translated.data()),
                                nullptr),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(list->NumberOfEntries(), 0u);
    list->Release();
}

}  // namespace
