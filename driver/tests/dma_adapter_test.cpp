// The card's DMA adapter: the platform's adapter for a card on the bus and
// its common buffers as the card model reaches them, the driver's adapter
// per card, the DMA buffers laid out in common buffers, and the shared
// buffer-size list as cards come and go.
#include <algorithm>
#include <cstring>

#include "card_context_fixture.h"
#include "dma/dma.h"
#include "dma/sample_convert.h"
#include "kernel/dma.h"
#include "kernel/dma_control.h"
#include "kernel/mm_control.h"

namespace {

// The code of the bug check f raised, 0 for none.
template <class F>
ULONG bug_check_code_of(F&& f) {
    // Only a BugCheck becomes a code; any other exception passes on to the caller.
    try {
        f();
    } catch (const kernel::BugCheck& b) {
        return b.code();
    }
    return 0;
}

// Changes just the bus-master bit of the PCI command register and writes the others back as read,
// since they also control the card's memory and I/O decoding.
void EnableBusMaster(simcard::Card& card, bool on) {
    uint16_t command = 0;
    card.config_read(0x04, &command, 2);
    command = on ? command | 0x0004 : command & ~0x0004;
    card.config_write(0x04, &command, 2);
}

// A description the platform accepts, with exactly one of the two address-width flags set. Tests
// spoil single fields of it to provoke a refusal.
DEVICE_DESCRIPTION BusMaster(bool dma64) {
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = !dma64;
    d.Dma64BitAddresses = dma64;
    d.InterfaceType = PCIBus;
    d.MaximumLength = 0x10000;
    return d;
}

// Null when no card sits in the slot, so callers that need a device check the result.
PDEVICE_OBJECT PdoOfSlot(unsigned slot) {
    for (const auto& s : kernel::pci::slots())
        if (s.slot == slot) return s.pdo;
    return nullptr;
}

using DmaAdapterTest = CardContextTest;

TEST_F(DmaAdapterTest, TheCardReachesACommonBufferAtItsLogicalAddressWhileItIsAllocated) {
    auto& s = Plug(Model(0x4780));
    PDEVICE_OBJECT pdo = PdoOfSlot(0);
    ASSERT_NE(pdo, nullptr);
    DEVICE_DESCRIPTION d = BusMaster(false);
    ULONG mapRegisters = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(pdo, &d, &mapRegisters);
    ASSERT_NE(a, nullptr);
    // The maximum length of 0x10000 spans 16 pages of 4096 bytes, plus one for a transfer that
    // starts inside a page.
    EXPECT_EQ(mapRegisters, 17u);
    EXPECT_EQ(kernel::dma::device_of(a), pdo);
    EXPECT_EQ(kernel::dma::highest_address_of(a), 0xFFFFFFFFull);
    ASSERT_NE(a->DmaOperations->AllocateCommonBuffer, nullptr);
    ASSERT_NE(a->DmaOperations->FreeCommonBuffer, nullptr);

    PHYSICAL_ADDRESS logical{};
    auto* va = static_cast<uint8_t*>(a->DmaOperations->AllocateCommonBuffer(a, 8192, &logical, FALSE));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(logical.QuadPart, MmGetPhysicalAddress(va).QuadPart);
    EXPECT_NE(logical.QuadPart, 0);
    // The end of the buffer is checked, not just its start, because a 32-bit card must reach the
    // last byte too.
    EXPECT_LT(static_cast<uint64_t>(logical.QuadPart) + 8192, 1ull << 32);
    EXPECT_EQ(kernel::dma::stats().common_buffers, 1u);

    const uint8_t pattern[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The last 8 bytes, at offset 8184, so a mapping that covers only the first of the two pages
    // would fail.
    const uint64_t at = static_cast<uint64_t>(logical.QuadPart) + 8192 - sizeof pattern;
    // The same address is refused and then accepted with only the bus-master bit changed, so the
    // bit is what decides.
    EnableBusMaster(*s.card, false);
    EXPECT_FALSE(s.card->dma_write(at, pattern, sizeof pattern));
    EnableBusMaster(*s.card, true);
    ASSERT_TRUE(s.card->dma_write(at, pattern, sizeof pattern));
    EXPECT_EQ(std::memcmp(va + 8192 - sizeof pattern, pattern, sizeof pattern), 0);
    // Now the other direction: a plain store by the host is visible to the card with no flush
    // between.
    std::memcpy(va, "host", 4);
    char seen[4] = {};
    ASSERT_TRUE(s.card->dma_read(static_cast<uint64_t>(logical.QuadPart), seen, 4));
    EXPECT_EQ(std::memcmp(seen, "host", 4), 0);

    // The buffer goes back before the adapter, as putting an adapter that still has one is a bug
    // check.
    a->DmaOperations->FreeCommonBuffer(a, 8192, logical, va, FALSE);
    EXPECT_FALSE(s.card->dma_write(at, pattern, sizeof pattern));  // freed: nothing moves
    a->DmaOperations->PutDmaAdapter(a);
    EXPECT_EQ(kernel::dma::stats().adapters, 0u);
}

TEST_F(DmaAdapterTest, OnlyBusMastersOnThePciBusGetAnAdapter) {
    Plug(Model(0x4780));
    PDEVICE_OBJECT pdo = PdoOfSlot(0);
    ULONG mapRegisters = 0;
    struct {
        const char* label;
        void (*change)(DEVICE_DESCRIPTION&);
    } const refused[] = {
        {"system DMA", [](DEVICE_DESCRIPTION& d) { d.Master = FALSE; }},
        {"ISA bus", [](DEVICE_DESCRIPTION& d) { d.InterfaceType = Isa; }},
        {"version 3", [](DEVICE_DESCRIPTION& d) { d.Version = 3; }},
    };
    for (const auto& r : refused) {
        // Built anew for each case, so exactly one field differs from an accepted description.
        DEVICE_DESCRIPTION d = BusMaster(false);
        r.change(d);
        EXPECT_EQ(IoGetDmaAdapter(pdo, &d, &mapRegisters), nullptr) << r.label;
    }
    DEVICE_DESCRIPTION d = BusMaster(true);
    EXPECT_EQ(IoGetDmaAdapter(nullptr, &d, &mapRegisters), nullptr);
    EXPECT_EQ(IoGetDmaAdapter(pdo, nullptr, &mapRegisters), nullptr);
    EXPECT_EQ(IoGetDmaAdapter(pdo, &d, nullptr), nullptr);
    // A device object that is not the bus's (the bus's own driver's FDO would
    // be one; here the PDO's own driver object has no such device).
    DEVICE_OBJECT other{};
    EXPECT_EQ(IoGetDmaAdapter(&other, &d, &mapRegisters), nullptr);
    EXPECT_EQ(kernel::dma::stats().adapters, 0u);
    // The description that failed with each bad argument above now works, so those refusals were
    // due to the arguments.
    PDMA_ADAPTER a = IoGetDmaAdapter(pdo, &d, &mapRegisters);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kernel::dma::highest_address_of(a), ~0ull);
    a->DmaOperations->PutDmaAdapter(a);
}

TEST_F(DmaAdapterTest, MisuseOfCommonBuffersAndAdaptersIsABugCheck) {
    Plug(Model(0x4780));
    DEVICE_DESCRIPTION d = BusMaster(false);
    ULONG mapRegisters = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(PdoOfSlot(0), &d, &mapRegisters);
    // A second adapter for the same device, so that freeing through it is wrong in the adapter
    // alone: a buffer belongs to the adapter that allocated it, not to the device.
    PDMA_ADAPTER b = IoGetDmaAdapter(PdoOfSlot(0), &d, &mapRegisters);
    ASSERT_TRUE(a && b);
    // Fetched while the adapter is held, because the table is still called after a has been put.
    const DMA_OPERATIONS* ops = a->DmaOperations;
    PHYSICAL_ADDRESS logical{};
    PVOID va = ops->AllocateCommonBuffer(a, 4096, &logical, FALSE);
    ASSERT_NE(va, nullptr);
    PHYSICAL_ADDRESS wrong = logical;
    wrong.QuadPart += 4096;
    EXPECT_EQ(bug_check_code_of([&] { ops->FreeCommonBuffer(a, 8192, logical, va, FALSE); }),
              DRIVER_VERIFIER_DMA_VIOLATION);
    EXPECT_EQ(bug_check_code_of([&] { ops->FreeCommonBuffer(a, 4096, wrong, va, FALSE); }),
              DRIVER_VERIFIER_DMA_VIOLATION);
    EXPECT_EQ(bug_check_code_of([&] { ops->FreeCommonBuffer(b, 4096, logical, va, FALSE); }),
              DRIVER_VERIFIER_DMA_VIOLATION);
    // Refused because the buffer is still allocated; once it is freed, the same call goes through.
    EXPECT_EQ(bug_check_code_of([&] { ops->PutDmaAdapter(a); }), DRIVER_VERIFIER_DMA_VIOLATION);
    ops->FreeCommonBuffer(a, 4096, logical, va, FALSE);  // the checks changed nothing
    ops->PutDmaAdapter(a);
    EXPECT_EQ(bug_check_code_of([&] { ops->PutDmaAdapter(a); }), DRIVER_VERIFIER_DMA_VIOLATION);
    ops->PutDmaAdapter(b);
    EXPECT_EQ(kernel::dma::stats().adapters, 0u);
    EXPECT_EQ(kernel::dma::stats().common_buffers, 0u);
}

// An adapter never put, with its buffer: both are in the shutdown's report.
TEST(DmaAdapterShutdown, AnAdapterStillHeldIsReported) {
    // The test runs its own kernel so that it can read the shutdown text with the adapter and
    // buffer deliberately left behind.
    testmachine::Kernel k;
    auto card = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
    ASSERT_EQ(kernel::pci::plug(0, card), STATUS_SUCCESS);
    DEVICE_DESCRIPTION d = BusMaster(false);
    ULONG mapRegisters = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(PdoOfSlot(0), &d, &mapRegisters);
    ASSERT_NE(a, nullptr);
    PHYSICAL_ADDRESS logical{};
    ASSERT_NE(a->DmaOperations->AllocateCommonBuffer(a, 4096, &logical, FALSE), nullptr);
    const std::string report = k.shutdown_text();
    EXPECT_NE(report.find("DMA adapters not put: 1 (common buffers allocated: 1)"), std::string::npos) << report;
    // The one buffer is reported twice, under its adapter and as the contiguous memory behind it.
    EXPECT_NE(report.find("contiguous memory: 1 allocations, 4096 bytes"), std::string::npos) << report;
}

// ---------------------------------------------------------------- the driver's adapter

TEST_F(DmaAdapterTest, EachCardHoldsAnAdapterForItsDeviceWithItsAddressWidth) {
    auto& single = Plug(Model(0x4780));        // single slice: 32-bit bus addresses
    auto& multi = Plug(Model(0x9320, 0xF012));  // multi-slice: 64-bit
    ASSERT_TRUE(Build(single));
    ASSERT_TRUE(Build(multi));
    ASSERT_NE(single.context->DmaAdapter, nullptr);
    EXPECT_EQ(kernel::dma::device_of(single.context->DmaAdapter), PdoOfSlot(0));
    EXPECT_EQ(kernel::dma::highest_address_of(single.context->DmaAdapter), 0xFFFFFFFFull);
    EXPECT_EQ(kernel::dma::device_of(multi.context->DmaAdapter), PdoOfSlot(1));
    EXPECT_EQ(kernel::dma::highest_address_of(multi.context->DmaAdapter), ~0ull);
    EXPECT_EQ(kernel::dma::stats().adapters, 2u);
    // Destroying a context also puts its adapter, which is why the count returns to 0 with no
    // explicit put here.
    DestroyContext(multi);
    DestroyContext(single);
    EXPECT_EQ(kernel::dma::stats().adapters, 0u);
}

TEST_F(DmaAdapterTest, ACardWithoutItsDeviceOnTheBusBuildsNoContext) {
    auto& s = Plug(Model(0x4780));
    // Taken away before the build, which needs the device to get an adapter.
    s.identity.PhysicalDevice = nullptr;
    EXPECT_EQ(Build(s), 0);
    // Called after the failed build too; afterwards neither an adapter nor a buffer-size list may
    // remain.
    DestroyContext(s);
    EXPECT_EQ(kernel::dma::stats().adapters, 0u);
    EXPECT_EQ(GetBufferSizeList().Entries, nullptr);
}

// The DMA buffers are common buffers of the card's adapter: zeroed, their
// bus addresses kept, and what the converters write into an output pair's
// regions is what the card reads at the pair's bus address.
TEST_F(DmaAdapterTest, ThePairBuffersLieInCommonBuffersTheCardReads) {
    for (const ModelCase& m : {Model(0x4780), Model(0x9320, 0xF012)}) {
        SCOPED_TRACE(m.name);
        auto& s = Plug(m);
        ASSERT_TRUE(Build(s));
        CARD_CONTEXT* ctx = s.context;
        // Block and channel numbers are changed in a copy, which is handed to the setup in place
        // of the context's own settings.
        TPciCfg cfg = ctx->Settings->PciCfg;
        cfg.DmaNumBlocks = 4;
        cfg.DmaNumChnPerSlice = 16;
        ASSERT_EQ(SetUpDmaBuffers(ctx, &cfg), 1);
        EXPECT_EQ(kernel::dma::stats().common_buffers, ctx->DmaSlices);
        // Each channel has 64 bytes per block, that is sixteen 4-byte samples.
        EXPECT_EQ(ctx->DmaSliceBytes, ctx->DmaBlocksAllocated * ctx->DmaChnPerSlice * 64);
        for (ULONG i = 0; i < ctx->DmaSlices; ++i) {
            EXPECT_EQ(ctx->DmaSliceAddress[i].QuadPart, MmGetPhysicalAddress(ctx->DmaSliceBuffer[i]).QuadPart);
            const auto* bytes = static_cast<const uint8_t*>(ctx->DmaSliceBuffer[i]);
            // Counting the zero bytes and comparing with the size proves that every byte is zero.
            EXPECT_EQ(std::count(bytes, bytes + ctx->DmaSliceBytes, 0), static_cast<long>(ctx->DmaSliceBytes));
        }
        // A 16-bit ramp into the last output pair, read back by the card.
        CHANNEL_PAIR* p = nullptr;
        // Runs until FindPair returns null, leaving p at the last output pair. A pair at offset 0
        // would hide mistakes in the slice and channel arithmetic below.
        for (ULONG i = 0; CHANNEL_PAIR* q = FindPair(ctx, PAIR_OUTPUT, i); ++i) p = q;
        ASSERT_NE(p, nullptr);
        const ULONG length = ctx->PairCounter->BufferLength;
        std::vector<int16_t> host;
        for (ULONG f = 0; f < length; ++f) {
            host.push_back(static_cast<int16_t>(f));
            // The second channel holds -1 - f, so frame 5 is the pair 5 and -6. The two never
            // match within a frame, and a swap or a lost sign shows at once.
            host.push_back(static_cast<int16_t>(-1 - static_cast<int>(f)));
        }
        PlayFrames(SampleConverterFor(2), reinterpret_cast<const UCHAR*>(host.data()), 4,
                   CARD_RING{p->BufferStart, length}, 0, length);
        // Slots are numbered across the slices. With 16 channels per slice, slot 18 is channel 2
        // of slice 1, and its samples start 2 * length * 4 bytes into that slice's buffer.
        const ULONG slice = p->DmaSlot / ctx->DmaChnPerSlice;
        const uint64_t bus = static_cast<uint64_t>(ctx->DmaSliceAddress[slice].QuadPart) +
                             uint64_t(p->DmaSlot % ctx->DmaChnPerSlice) * length * 4;
        // Room for both channels, since the card's layout is not interleaved: all samples of the
        // first channel, then all of the second.
        std::vector<ULONG> seen(2 * length);
        EnableBusMaster(*s.card, true);
        ASSERT_TRUE(s.card->dma_read(bus, seen.data(), seen.size() * 4));
        for (ULONG f = 0; f < length; ++f) {
            // The card's word is the 16-bit sample moved up 8 bits with its sign kept above: 5
            // becomes 0x500 and -6 becomes 0xFFFFFA00.
            ASSERT_EQ(seen[f], f << 8) << f;
            ASSERT_EQ(seen[length + f], static_cast<ULONG>(-1 - static_cast<int>(f)) << 8) << f;
        }
        FreeDmaBuffers(ctx);
        EXPECT_EQ(kernel::dma::stats().common_buffers, 0u);
        // Bus mastering is still on and this address was readable a moment ago, so the refusal
        // comes from the freed buffer.
        EXPECT_FALSE(s.card->dma_read(bus, seen.data(), 4));
        FreshMachine();
    }
}

// ---------------------------------------------------------------- the buffer-size list

struct ListShape {
    // The count includes the leading entry 1, while min and max describe the range that follows
    // it.
    ULONG count, min, max;
};

// Checks the whole list: 1 first, then min to max in steps of 16, then zeros. A failed ASSERT here
// ends only this function, and the calling test goes on.
void ExpectList(const ListShape& want) {
    const BUFFER_SIZE_LIST l = GetBufferSizeList();
    ASSERT_NE(l.Entries, nullptr);
    EXPECT_EQ(l.Count, want.count);
    EXPECT_EQ(l.MinSize, want.min);
    EXPECT_EQ(l.MaxSize, want.max);
    EXPECT_EQ(l.Entries[0], 1u);
    for (ULONG i = 1; i < l.Count; ++i) ASSERT_EQ(l.Entries[i], want.min + 16 * (i - 1)) << i;
    EXPECT_EQ(l.Entries[l.Count - 1], want.max);
    // When the list shrinks from 513 to 128 entries in place, sizes from the longer list must not
    // survive behind the new end.
    for (ULONG i = l.Count; i < kBufferSizeListEntries; ++i) ASSERT_EQ(l.Entries[i], 0u) << i;
}

TEST_F(DmaAdapterTest, TheBufferSizeListFollowsTheCardsPresent) {
    // The counts follow from the ranges: 16 to 8192 in steps of 16 is 512 sizes, 513 with the
    // leading 1; 32 to 2048 is 127 sizes, 128 with it. With both cards present the list is the
    // narrower one that the single-slice card gives alone.
    constexpr ListShape kMultiOnly{513, 16, 8192}, kWithSingle{128, 32, 2048};
    // Taken before the first context exists, to show at the end that the list's memory went with
    // the last card.
    const auto physicalBefore = kernel::mm::stats().physical_allocations;
    EXPECT_EQ(GetBufferSizeList().Entries, nullptr);
    auto& multi = Plug(Model(0x8320));
    auto& single = Plug(Model(0x4780));
    ASSERT_TRUE(Build(multi));
    ExpectList(kMultiOnly);
    const PULONG entries = GetBufferSizeList().Entries;
    // One page below 4 GB that a client can be shown.
    EXPECT_NE(MmGetPhysicalAddress(entries).QuadPart, 0);
    EXPECT_LT(static_cast<uint64_t>(MmGetPhysicalAddress(entries).QuadPart), 1ull << 32);
    ASSERT_TRUE(Build(single));
    ExpectList(kWithSingle);
    EXPECT_EQ(GetBufferSizeList().Entries, entries);  // rebuilt in place
    // Removing the single-slice card widens the list again, so it is worked out from the cards
    // that remain and does not only narrow.
    DestroyContext(single);
    ExpectList(kMultiOnly);
    DestroyContext(multi);
    // With the last context gone the list is gone too, and the pointer kept in entries is no
    // longer valid.
    EXPECT_EQ(GetBufferSizeList().Entries, nullptr);
    EXPECT_EQ(GetBufferSizeList().Count, 0u);
    EXPECT_EQ(kernel::mm::stats().physical_allocations, physicalBefore);
    // The first card single-slice: the short list from the start.
    ASSERT_TRUE(Build(single));
    ExpectList(kWithSingle);
    DestroyContext(single);
}

}  // namespace
