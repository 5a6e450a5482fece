// A remote client's memory as the kernel reaches it: a request's windows
// (simhost's copies of its buffers) with their access, and the client's
// own memory, fetched when locked and written back when unlocked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/ex.h"
#include "kernel/io.h"
#include "kernel/mm.h"
#include "kernel/mm_control.h"
#include "kernel/process_client.h"
#include "kernel_fixture.h"

namespace {

struct FakeClient : kernel::RemoteClient {
    int reads = 0;
    std::vector<std::pair<ULONG_PTR, std::vector<uint8_t>>> written;
    NTSTATUS read_memory(ULONG_PTR, void* into, SIZE_T bytes) override {
        ++reads;
        std::memset(into, 0x11, bytes);
        return STATUS_SUCCESS;
    }
    NTSTATUS write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) override {
        auto* p = static_cast<const uint8_t*>(from);
        written.emplace_back(address, std::vector<uint8_t>(p, p + bytes));
        return STATUS_SUCCESS;
    }
    NTSTATUS map(uint64_t, SIZE_T, bool, ULONG_PTR) override { return STATUS_NOT_SUPPORTED; }
    void unmap(ULONG_PTR, SIZE_T, bool) override {}
};

class RemoteMemoryTest : public KernelTest {
protected:
    void TearDown() override {
        process->terminate();
        process.reset();
        EXPECT_EQ(kernel::mm::shutdown(), "");
        KernelTest::TearDown();
    }
    // Locks [p, p + n) of the client with the access; the status raised.
    NTSTATUS lock(void* p, ULONG n, LOCK_OPERATION op, PMDL* out) {
        PMDL mdl = IoAllocateMdl(p, n, FALSE, FALSE, nullptr);
        NTSTATUS st = STATUS_SUCCESS;
        kernel::run_in_process(*process, [&] {
            try {
                MmProbeAndLockPages(mdl, UserMode, op);
            } catch (const NtStatusException& e) {
                st = e.status;
            }
        });
        if (st) IoFreeMdl(mdl);
        else *out = mdl;
        return st;
    }
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::shared_ptr<kernel::RemoteProcess> process = kernel::create_remote_process(u"client", client);
};

TEST_F(RemoteMemoryTest, ACopyWithoutTheAccessIsNeverTakenForTheClientsMemory) {
    std::vector<uint8_t> copy(64, 0x22);  // simhost's copy of a read-only output
    auto window = process->open_window(copy.data(), copy.size(), false);
    PMDL mdl = nullptr;
    EXPECT_EQ(lock(copy.data(), 16, IoWriteAccess, &mdl), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(client->reads, 0) << "the copy's address was asked of the client";
    ASSERT_EQ(lock(copy.data(), 16, IoReadAccess, &mdl), STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)), 0x22);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(client->reads, 0);
    EXPECT_TRUE(client->written.empty());
}

TEST_F(RemoteMemoryTest, TheClientsOwnMemoryIsFetchedAndWrittenBackAtTheUnlock) {
    auto* address = reinterpret_cast<void*>(ULONG_PTR{0x7000'0000});
    PMDL mdl = nullptr;
    ASSERT_EQ(lock(address, 4, IoModifyAccess, &mdl), STATUS_SUCCESS);
    EXPECT_EQ(client->reads, 1);
    auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0x11);
    p[1] = 0x99;
    EXPECT_TRUE(client->written.empty());
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    // Only what the kernel changed goes back: the client's other bytes stay its own.
    ASSERT_EQ(client->written.size(), 1u);
    EXPECT_EQ(client->written[0].first, ULONG_PTR{0x7000'0001});
    EXPECT_EQ(client->written[0].second, (std::vector<uint8_t>{0x99}));
}

// A lock that outlives its request: what a DPC writes reaches the client
// when the DPC ends, each change once, runs of nearby changes together.
TEST_F(RemoteMemoryTest, WhatADpcWritesInALockedRangeReachesTheClientWhenTheDpcEnds) {
    constexpr ULONG_PTR kBase = 0x7000'0000 + 4000;  // across a page boundary
    PMDL mdl = nullptr;
    ASSERT_EQ(lock(reinterpret_cast<void*>(kBase), 400, IoModifyAccess, &mdl), STATUS_SUCCESS);
    auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(p, nullptr);
    struct Write {
        uint8_t* p;
        std::vector<std::pair<size_t, uint8_t>> bytes;
    } write{p, {}};
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) {
        auto* w = static_cast<Write*>(ctx);
        for (auto [at, v] : w->bytes) w->p[at] = v;
    }, &write);
    const auto run = [&](std::vector<std::pair<size_t, uint8_t>> bytes) {
        client->written.clear();
        write.bytes = std::move(bytes);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
    };
    using Written = std::vector<std::pair<ULONG_PTR, std::vector<uint8_t>>>;
    // Two bytes 3 apart make one run; one 300 bytes on makes another.
    run({{90, 1}, {93, 2}, {393, 3}});
    EXPECT_EQ(client->written, (Written{{kBase + 90, {1, 0x11, 0x11, 2}}, {kBase + 393, {3}}}));
    // A DPC that changes nothing sends nothing; the same value again is no change.
    run({});
    EXPECT_TRUE(client->written.empty());
    run({{90, 1}, {0, 7}});
    EXPECT_EQ(client->written, (Written{{kBase, {7}}}));
    // The unlock sends only what is left.
    client->written.clear();
    p[399] = 9;
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(client->written, (Written{{kBase + 399, {9}}}));
    // A lock for reading is never written back.
    ASSERT_EQ(lock(reinterpret_cast<void*>(kBase), 16, IoReadAccess, &mdl), STATUS_SUCCESS);
    client->written.clear();
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_TRUE(client->written.empty());
}

}  // namespace
