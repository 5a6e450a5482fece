// The card context: the object tree per model, the multi-card numbering,
// the multichannel group, the register and DSP-table writes, and the
// teardown of a context whatever part of it was built.
#include <cstdio>
#include <cstring>

#include "card_context_fixture.h"
#include "dma/dma.h"
#include "worker/worker.h"
#include "kernel/pool_control.h"

namespace {

std::string PairName(const char* dir, ULONG n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "DAW %s %3u-%u", dir, n + 1, n + 2);
    return buf;
}

class CardContextTreeTest : public CardContextTest {};

TEST_F(CardContextTreeTest, ObjectTreeFollowsTheModelAndTheCardOrder) {
    struct Case {
        uint16_t deviceId;
        ULONG hwFlags;
        ULONG dmaMaxChannels;      // 0: the default
        uint16_t firstCard;        // 0: this is the first card
        ULONG clockSources;
        ULONG pairs[4];            // per I/O block, each direction
        ULONG dmaChannels;
        ULONG firstPairNumber;
        std::vector<ULONG> wave;   // output pairs with a Windows device
        ULONG lastOutEnableWord;
    };
    auto range = [](ULONG from, ULONG to) {
        std::vector<ULONG> v;
        for (ULONG i = from; i <= to; ++i) v.push_back(i);
        return v;
    };
    auto join = [](std::vector<ULONG> a, const std::vector<ULONG>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {0x4980, 0x0, 0, 0, 4, {4, 0, 4, 8}, 64, 0, range(0, 7), 3},
        {0x4981, 0x0, 0, 0, 4, {4, 0, 4, 8}, 64, 0, range(0, 7), 3},
        {0x4982, 0x10, 0, 0, 4, {4, 0, 4, 8}, 64, 0, range(0, 7), 3},
        {0x4780, 0x08, 0, 0, 8, {4, 4, 4, 4}, 64, 0, range(0, 7), 3},
        {0x4782, 0x18, 0, 0, 8, {4, 4, 4, 4}, 64, 0, range(0, 7), 3},
        {0x8320, 0x9012, 0, 0, 5, {1, 1, 4, 10}, 64, 0, range(0, 7), 3},
        {0x8110, 0x9016, 0, 0, 5, {1, 1, 4, 10}, 64, 0, range(0, 7), 3},
        {0x9320, 0xF012, 0, 0, 5, {1, 1, 4, 250}, 1024, 0, join(range(0, 7), range(16, 23)), 64 + 15},
        // Fewer channels: later blocks get none, a quarter of the channels get devices.
        {0x4780, 0x08, 16, 0, 8, {4, 0, 0, 0}, 16, 0, range(0, 3), 3},
        {0x4780, 0x08, 32, 0, 8, {4, 4, 0, 0}, 32, 0, range(0, 7), 3},
        // Second cards continue the numbering after the first card's channels.
        {0x4780, 0x08, 0, 0x4780, 8, {4, 4, 4, 4}, 64, 32, range(0, 7), 3},
        {0x9320, 0xF012, 0, 0x4780, 5, {1, 1, 4, 250}, 1024, 32, join(range(0, 7), range(16, 23)), 64 + 15},
        {0x4980, 0x0, 0, 0x9320, 4, {4, 0, 4, 8}, 64, 512, range(0, 7), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Model(c.deviceId, c.hwFlags).name) + " max " + std::to_string(c.dmaMaxChannels) +
                     " after " + std::to_string(c.firstCard));
        if (c.firstCard) {
            ASSERT_TRUE(Build(Plug(Model(c.firstCard))));
        }
        auto& s = Plug(Model(c.deviceId, c.hwFlags));
        if (c.dmaMaxChannels) SetCardValue(s, u"DmaMaxChannels", c.dmaMaxChannels);
        ASSERT_TRUE(Build(s));
        CARD_CONTEXT* ctx = s.context;
        EXPECT_EQ(ctx->NumClockSources, c.clockSources);
        EXPECT_EQ(ctx->DmaChannels, c.dmaChannels);
        EXPECT_EQ(ctx->FirstPairNumber, c.firstPairNumber);
        const ULONG half = c.dmaChannels / 2;
        ULONG first = 0, outputs = 0;
        for (ULONG k = 0; k < kNumIoBlocks; ++k) {
            FUNCTION_BLOCK* b = ctx->Blocks[k];
            EXPECT_EQ(b->NumInputPairs, c.pairs[k]) << "block " << k;
            ASSERT_EQ(b->NumOutputPairs, c.pairs[k]) << "block " << k;
            EXPECT_EQ(b->FirstChannel, first);
            for (ULONG i = 0; i < c.pairs[k]; ++i) {
                CHANNEL_PAIR* in = b->InputPairs[i];
                CHANNEL_PAIR* out = b->OutputPairs[i];
                EXPECT_EQ(in->DmaSlot, first + 2 * i);
                EXPECT_EQ(out->DmaSlot, half + first + 2 * i);
                EXPECT_EQ(out->SlotMask, 3u << ((first + 2 * i) % 32));
                EXPECT_EQ(FindOutputPair(ctx, outputs + i), out);
                EXPECT_EQ(FindPair(ctx, PAIR_INPUT, outputs + i), in);
                EXPECT_EQ(out->Name, PairName("Out", c.firstPairNumber + first + 2 * i));
                EXPECT_EQ(in->Name, PairName("In", c.firstPairNumber + first + 2 * i));
            }
            first += 2 * c.pairs[k];
            outputs += c.pairs[k];
        }
        EXPECT_EQ(FindOutputPair(ctx, outputs), nullptr);
        EXPECT_EQ(ctx->NumOutputPairs, outputs);
        EXPECT_EQ(FindOutputPair(ctx, outputs - 1)->EnableWord, c.lastOutEnableWord);
        std::vector<ULONG> wave;
        for (ULONG i = 0; i < outputs; ++i)
            if (FindOutputPair(ctx, i)->HasWaveDevice) wave.push_back(i);
        EXPECT_EQ(wave, c.wave);
        EXPECT_EQ(ctx->PairCounter->NumPairs, 2 * outputs);
        FreshMachine();
    }
}

TEST_F(CardContextTreeTest, NamesOfTheFirstAndSecondCard) {
    auto& a = Plug(Model(0x4780));
    auto& b = Plug(Model(0x4780));
    ASSERT_TRUE(Build(a));
    ASSERT_TRUE(Build(b));
    EXPECT_STREQ(FindOutputPair(a.context, 0)->Name, "DAW Out   1-2");
    EXPECT_STREQ(FindOutputPair(a.context, 15)->Name, "DAW Out  31-32");
    EXPECT_STREQ(FindOutputPair(b.context, 0)->Name, "DAW Out  33-34");
    EXPECT_STREQ(FindPair(b.context, PAIR_INPUT, 0)->Name, "DAW In  33-34");
    EXPECT_STREQ(a.context->MidiIn[1].Name, "Tavrin 8/ZX8 Midi In 2");
    EXPECT_STREQ(b.context->MidiOut[0].Name, "Tavrin 8/ZX8 Midi Out 3");
    EXPECT_EQ(b.context->MidiIn[1].DataRegister, 42u);
    EXPECT_EQ(b.context->MidiOut[1].Masks[0], 128u);
    EXPECT_EQ(b.context->MidiOut[1].Setting, -1);
    EXPECT_EQ(CardContextByNumber(1), b.context);
    EXPECT_EQ(a.context->Next, b.context);
    EXPECT_EQ(b.context->Prev, a.context);
    EXPECT_EQ(CardContextCount(), 2u);
    // AES inputs refer to their own clock source; the node selects by register 36.
    EXPECT_EQ(a.context->Blocks[BLOCK_AES]->InputPairs[3]->RefClockSource, 7);
    EXPECT_EQ(a.context->ClockNode->SelectorMask, 31u);
    EXPECT_EQ(a.context->ClockSources[5]->LockMask, 768u << 2);
    EXPECT_EQ(a.context->ClockSources[5]->SelectBits, 17u);
}

TEST_F(CardContextTreeTest, MultichannelGroupStaysInsideOneSlice) {
    struct Case {
        uint16_t deviceId;
        ULONG hwFlags;
        ULONG first, count, chnPerSlice;  // chnPerSlice 0: the default 32
        bool builds;
        bool grouped;
        ULONG effFirst, effCount, pairs;  // the effective group and its pairs per side
    };
    const Case cases[] = {
        {0x4780, 0x08, 8, 8, 0, true, true, 8, 8, 8},       // single slice: TDM and DMA pairs
        {0x4780, 0x08, 12, 8, 0, true, true, 12, 8, 4},     // ends at the last pair
        {0x4780, 0x08, 0, 8, 0, true, true, 0, 8, 8},       // analogue and AES pairs are alike
        {0x4780, 0x08, 8, 0, 0, true, true, 8, 0, 0},       // an empty group
        {0x4780, 0x08, 100, 8, 0, true, false, 100, 8, 0},  // names no pair: no group
        {0x8320, 0x9012, 8, 8, 0, true, true, 8, 8, 8},     // multi-slice, 32 a slice
        {0x8320, 0x9012, 9, 8, 0, true, true, 8, 8, 8},     // moved back into the slice
        {0x8320, 0x9012, 8, 8, 16, true, true, 8, 8, 8},
        {0x8320, 0x9012, 8, 8, 24, true, true, 8, 4, 4},    // 8 a slice: at most 4 pairs
        {0x9320, 0xF012, 8, 8, 0, true, true, 8, 8, 8},     // 1024 channels
        {0x9320, 0xF012, 20, 8, 0, true, true, 20, 8, 8},   // fits its slice: not moved
        {0x9320, 0xF012, 12, 8, 0, true, true, 8, 8, 8},
        {0x9320, 0xF012, 8, 8, 48, true, true, 8, 8, 8},    // 16 a slice
        // A stored group the card cannot build: the card builds without one.
        {0x4780, 0x08, 6, 4, 0, true, false, 6, 0, 0},      // AES and TDM pairs are unlike
        {0x9320, 0xF012, 8, 20, 0, true, false, 8, 0, 0},   // at most 16, moved to pair 0: unlike
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Model(c.deviceId, c.hwFlags).name) + " " + std::to_string(c.first) + "," +
                     std::to_string(c.count) + " slice " + std::to_string(c.chnPerSlice));
        auto& s = Plug(Model(c.deviceId, c.hwFlags));
        SetCardValue(s, u"MultiChn0_First", c.first);
        SetCardValue(s, u"MultiChn0_Count", c.count);
        if (c.chnPerSlice) SetCardValue(s, u"DmaNumChnPerSlice", c.chnPerSlice);
        const int built = Build(s);
        EXPECT_EQ(built != 0, c.builds);
        if (built) {
            EXPECT_EQ(s.context->Settings->MultiChnCfg[0].First, c.effFirst);
            EXPECT_EQ(s.context->Settings->MultiChnCfg[0].Count, c.effCount);
            FUNCTION_BLOCK* mc = s.context->Blocks[BLOCK_MULTICHANNEL];
            ASSERT_EQ(mc != nullptr, c.grouped);
            ULONG outputs = s.context->NumOutputPairs, devices = 0;
            for (ULONG i = 0; i < outputs; ++i) devices += FindOutputPair(s.context, i)->HasWaveDevice;
            if (mc) {
                EXPECT_EQ(mc->Type, BLOCK_TYPE_MULTICHANNEL);
                EXPECT_EQ(mc->NumOutputPairs, c.pairs);
                EXPECT_EQ(mc->NumInputPairs, c.pairs);
                EXPECT_EQ(mc->Enabled, c.pairs > 0);
                for (ULONG i = 0; i < c.pairs; ++i) {
                    EXPECT_EQ(mc->OutputPairs[i], FindOutputPair(s.context, c.effFirst + i));
                    EXPECT_TRUE(mc->OutputPairs[i]->InMultichannelGroup);
                    EXPECT_FALSE(mc->OutputPairs[i]->HasWaveDevice);
                }
                if (c.pairs) {
                    EXPECT_EQ(mc->FirstChannel, FindOutputPair(s.context, c.effFirst)->FirstChannel);
                }
            }
            // Every pair outside the group gets a device, up to the card's limit.
            const ULONG limit = s.context->DmaChannels > 67 ? 16 : s.context->DmaChannels / 4;
            EXPECT_EQ(devices, std::min(limit, outputs - c.pairs));
        }
        FreshMachine();
    }
}

// The DMA limits and the buffer layout: each pair's two channel regions
// lie in its slice at (slot mod channels per slice) regions from the start.
TEST_F(CardContextTreeTest, DmaBuffersFollowTheLimitsAndTheLayout) {
    struct Case {
        uint16_t deviceId;
        ULONG hwFlags;
        ULONG blocks, chnPerSlice;        // asked for
        ULONG effBlocks, effPerSlice, slices;
    } const cases[] = {
        {0x4780, 0x08, 3, 32, 4, 64, 1},        // single slice: 4 .. 256, all channels in one slice
        {0x4780, 0x08, 300, 32, 256, 64, 1},
        {0x4780, 0x08, 17, 32, 18, 64, 1},      // made even
        {0x9320, 0xF012, 1025, 32, 1024, 32, 32},  // multi-slice: 2 .. 1024
        {0x9320, 0xF012, 16, 48, 16, 16, 64},   // the lowest set bit of 48
        {0x8320, 0x9012, 16, 48, 16, 32, 2},    // at most channels / 2: 32, which stays
        {0x8320, 0x9012, 1, 1, 2, 2, 32},       // at least 2 of each
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Model(c.deviceId, c.hwFlags).name) + " " + std::to_string(c.blocks) + " " +
                     std::to_string(c.chnPerSlice));
        auto& s = Plug(Model(c.deviceId, c.hwFlags));
        ASSERT_TRUE(Build(s));
        CARD_CONTEXT* ctx = s.context;
        TPciCfg cfg = ctx->Settings->PciCfg;
        cfg.DmaNumBlocks = c.blocks;
        cfg.DmaNumChnPerSlice = c.chnPerSlice;
        DMA_LIMITS l;
        ASSERT_TRUE(ApplyDmaLimits(ctx, &cfg, &l));
        EXPECT_EQ(l.Blocks, c.effBlocks);
        EXPECT_EQ(l.ChannelsPerSlice, c.effPerSlice);
        EXPECT_EQ(l.Slices, c.slices);
        if (c.effBlocks <= 256) {
            ASSERT_EQ(SetUpDmaBuffers(ctx, &cfg), 1);
            const ULONG length = c.effBlocks * 16;
            EXPECT_EQ(ctx->PairCounter->BufferLength, length);
            for (ULONG dir : {ULONG(PAIR_INPUT), ULONG(PAIR_OUTPUT)})
                for (ULONG i = 0; CHANNEL_PAIR* p = FindPair(ctx, dir, i); ++i) {
                    auto* slice = static_cast<volatile ULONG*>(ctx->DmaSliceBuffer[p->DmaSlot / c.effPerSlice]);
                    ASSERT_NE(slice, nullptr);
                    EXPECT_EQ(p->BufferStart, slice + size_t(p->DmaSlot % c.effPerSlice) * length) << i;
                }
            FreeDmaBuffers(ctx);
            EXPECT_EQ(FindOutputPair(ctx, 0)->BufferStart, nullptr);
        }
        FreshMachine();
    }
}

TEST_F(CardContextTreeTest, RegistersWriteTheShadowThenOneWord) {
    auto& s = Plug(Model(0x4780), 0x20240611);
    const auto before = s.card->write_log().size();
    ASSERT_TRUE(Build(s));
    CARD_CONTEXT* ctx = s.context;
    EXPECT_EQ(ctx->ProductInfo.BID, 0x20240611u);
    EXPECT_EQ(ctx->Settings->ProductInfo.BID, 0x20240611u);
    EXPECT_EQ(RegisterShadow(ctx, 6), 0xFFFFFFFFu);
    EXPECT_EQ(ctx->Regs[6].Mask[0], 0xFFFFFFFFu);
    EXPECT_EQ(RegisterShadow(ctx, 7), 0u);
    // The DSP table starts at 0x8000 on the card, one word per entry.
    auto log = s.card->write_log();
    std::vector<simcard::RegisterWrite> table;
    for (size_t i = before; i < log.size(); ++i)
        if (log[i].offset >= kDspTableOffset && log[i].offset < kDspTableOffset + 4 * kDspTableEntries)
            table.push_back(log[i]);
    ASSERT_EQ(table.size(), size_t{kDspTableEntries});
    for (ULONG i = 0; i < kDspTableEntries; ++i) {
        EXPECT_EQ(table[i].offset, kDspTableOffset + 4 * i);
        EXPECT_EQ(table[i].value, 0x8000u);
        EXPECT_EQ(table[i].size, 4u);
    }

    struct Step {
        ULONG reg, mask, bits;  // mask 0: a whole-word write
        ULONG word;             // the one word the card sees
    } const steps[] = {
        {36, 0, 0xF0, 0xF0},
        {36, 0x0F, 0x25, 0xF5},  // only the owned bits change
        {36, 0xF0, 0x00, 0x05},
        {44, 0x3, 0xFF, 0x3},
        {6, 0x1, 0x0, 0xFFFFFFFE},  // keeps the other bits of its all-ones start
    };
    for (const Step& st : steps) {
        s.card->clear_write_log();
        if (st.mask) WriteRegisterBits(ctx, st.reg, st.mask, st.bits);
        else WriteRegister(ctx, st.reg, st.bits);
        log = s.card->write_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], (simcard::RegisterWrite{0, 4 * st.reg, 4, st.word, log[0].uptime_ns}));
        EXPECT_EQ(RegisterShadow(ctx, st.reg), st.word);
        EXPECT_EQ(s.card->reg(0, 4 * st.reg), st.word);
    }

    // A DSP-table write keeps the bits it does not own.
    s.card->clear_write_log();
    EXPECT_TRUE(WriteDspTableBits(ctx, 3, 0x807F0000, 0x80050000));
    EXPECT_TRUE(WriteDspTableBits(ctx, 3, 0xFFFF, 0x4000));
    EXPECT_FALSE(WriteDspTableBits(ctx, kDspTableEntries, 0xFFFF, 0));
    log = s.card->write_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].offset, kDspTableOffset + 12);
    EXPECT_EQ(log[0].value, 0x80058000u);
    EXPECT_EQ(log[1].value, 0x80054000u);
}

// The handlers registered for the request channel's four codes.
ULONG RegisteredHandlers() {
    ULONG n = 0;
    for (ULONG code : {0xC211E04Au, 0xC211E04Eu, 0xC211E062u, 0xC211E066u}) n += RequestHandlerCount(code);
    return n;
}

// A build that stops anywhere leaves nothing behind once torn down: no
// pool, no thread, no handler, no count, no saved value, no list link.
TEST_F(CardContextTreeTest, AFailedBuildIsTornDownByWhatWasBuilt) {
    auto& first = Plug(Model(0x4780));
    ASSERT_TRUE(Build(first));
    ASSERT_EQ(RegisteredHandlers(), 4u);

    auto expectOnlyFirst = [&](Slot& s) {
        EXPECT_EQ(CardContextCount(), 1u);
        EXPECT_EQ(first.context->Next, nullptr);
        EXPECT_EQ(CardContextByNumber(static_cast<LONG>(s.number)), nullptr);
        EXPECT_EQ(RegisteredHandlers(), 4u);
        EXPECT_LE(CardValueNames(s).size(), 2u);  // only what the test wrote
    };

    struct Case {
        const char16_t* name;
        ULONG value;
    } const refused[] = {
        {u"IntSource", 2},         // only 0 and 1
        {u"DmaMaxChannels", 48},   // not a power of two
        {u"DmaMaxChannels", 0},
    };
    for (const Case& c : refused) {
        auto& s = Plug(Model(0x4780));
        SetCardValue(s, c.name, c.value);
        SetCardValue(s, u"MultiChn0_Count", 4);
        EXPECT_EQ(Build(s), 0);
        ASSERT_NE(s.context, nullptr);
        EXPECT_FALSE(s.context->Complete);
        DestroyContext(s);
        expectOnlyFirst(s);
    }

    // Every allocation of the build in turn fails.
    size_t baseline[std::size(kDriverPoolTags)];
    for (size_t i = 0; i < std::size(kDriverPoolTags); ++i) baseline[i] = kernel::pool::live_count(kDriverPoolTags[i]);
    auto& s = Plug(Model(0x9320));
    auto allocations = [] {
        size_t n = 0;
        for (const auto& t : kernel::pool::all_stats()) n += t.total_allocations;
        return n;
    };
    const size_t start = allocations();
    ASSERT_TRUE(Build(s, 0));
    const size_t perBuild = allocations() - start;
    DestroyContext(s);
    int failures = 0;
    for (size_t n = 1; n <= perBuild; ++n) {
        kernel::pool::fail_nth_allocation(n);
        // Not started: a build that gets through saves nothing.
        if (Build(s, 0)) EXPECT_EQ(CardContextCount(), 2u);
        else ++failures;
        kernel::pool::clear_failures();
        DestroyContext(s);
        expectOnlyFirst(s);
        for (size_t i = 0; i < std::size(kDriverPoolTags); ++i)
            EXPECT_EQ(kernel::pool::live_count(kDriverPoolTags[i]), baseline[i])
                << "allocation " << n << " tag " << kernel::pool::tag_name(kDriverPoolTags[i]);
    }
    EXPECT_GT(failures, 20);

    // A card number beyond the settings table is refused before anything is made.
    CARD_CONTEXT* none = reinterpret_cast<CARD_CONTEXT*>(1);
    EXPECT_EQ(BuildCardContext(&none, nullptr, nullptr, 8, &s.resources, nullptr, &s.identity), 0);
    EXPECT_EQ(none, nullptr);
}

// A card whose build failed is no neighbour: the next card numbers from
// the last built one and links to it alone.
TEST_F(CardContextTreeTest, ACardAfterAFailedOneLinksToTheBuiltOnes) {
    auto& a = Plug(Model(0x4780));
    auto& failed = Plug(Model(0x4780));
    auto& c = Plug(Model(0x4780));
    ASSERT_TRUE(Build(a));
    SetCardValue(failed, u"IntSource", 7);
    ASSERT_FALSE(Build(failed));
    ASSERT_NE(failed.context, nullptr);
    ASSERT_TRUE(Build(c));  // given the failed context as its previous
    EXPECT_EQ(c.context->Prev, a.context);
    EXPECT_EQ(a.context->Next, c.context);
    EXPECT_EQ(c.context->FirstPairNumber, 32u);
    EXPECT_STREQ(FindOutputPair(c.context, 0)->Name, "DAW Out  33-34");
    DestroyContext(failed);
    DestroyContext(a);
    EXPECT_EQ(FirstCardContext(), c.context);
    EXPECT_EQ(c.context->Prev, nullptr);
    EXPECT_EQ(CardContextCount(), 1u);
}

TEST_F(CardContextTreeTest, RequestChainBucketsByFunction) {
    struct Case {
        ULONG code;
        LONG bucket;
    } const cases[] = {{0xC211E042, 0}, {0xC211E04A, 2}, {0xC211E04E, 3}, {0xC211E062, 8},
                       {0xC211E066, 9}, {0xC211E03E, -1}, {0xC211E06A, -1}};
    for (const Case& c : cases) EXPECT_EQ(RequestBucket(c.code), c.bucket) << std::hex << c.code;

    static int order;
    order = 0;
    struct H {
        static LONG Pass(CARD_CONTEXT*, ULONG, PVOID, ULONG, PVOID, ULONG, PULONG, BOOLEAN*) { return ++order, 5; }
        static LONG Take(CARD_CONTEXT*, ULONG, PVOID, ULONG, PVOID, ULONG, PULONG info, BOOLEAN* handled) {
            *handled = TRUE;
            *info = 16;
            return ++order * 10;
        }
    };
    ULONG info = 99;
    EXPECT_EQ(DispatchRequest(nullptr, 0xC211E04A, nullptr, 0, nullptr, 0, &info), 1);  // empty bucket
    COREIF_HANDLER_NODE* pass = RegisterRequestHandler(0xC211E04A, H::Pass);
    EXPECT_EQ(DispatchRequest(nullptr, 0xC211E04A, nullptr, 0, nullptr, 0, &info), 5);
    EXPECT_EQ(info, 0u);  // none handled
    COREIF_HANDLER_NODE* take = RegisterRequestHandler(0xC211E04A, H::Take);
    EXPECT_EQ(DispatchRequest(nullptr, 0xC211E04A, nullptr, 0, nullptr, 0, &info), 30);
    EXPECT_EQ(info, 16u);
    EXPECT_EQ(RegisterRequestHandler(0xC211E06A, H::Pass), nullptr);
    UnregisterRequestHandler(pass);
    UnregisterRequestHandler(take);
    EXPECT_EQ(DispatchRequest(nullptr, 0xC211E04A, nullptr, 0, nullptr, 0, &info), 1);
}

// The worker runs a queued job once, queues a routine only once while it
// waits, and its quit job goes before every job still queued.
TEST_F(CardContextTreeTest, WorkerRunsJobsAndQuitsFirst) {
    auto& s = Plug(Model(0x4980));
    ASSERT_TRUE(Build(s));
    static KEVENT ran;
    static int runs;
    runs = 0;
    KeInitializeEvent(&ran, NotificationEvent, FALSE);
    struct J {
        static void Run(WORKER_JOB* job) {
            EXPECT_NE(job->Context, nullptr);
            ++runs;
            KeSetEvent(&ran, 0, FALSE);
        }
    };
    ASSERT_EQ(QueueJob(s.context, J::Run), 1);
    KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(QueueJob(s.context, nullptr), 0);  // the quit job is the worker's own
    DestroyContext(s);  // ends the thread (the fixture checks none is left)
    EXPECT_EQ(runs, 1);

    REFLIST* list = ListCreate(sizeof(WORKER_JOB));
    ASSERT_NE(list, nullptr);
    const LONG priorities[] = {0, 0, -1, 2, 0, -1};
    for (size_t i = 0; i < std::size(priorities); ++i) {
        auto* job = static_cast<WORKER_JOB*>(ListNewElement(list));
        job->Priority = priorities[i];
        job->Context = reinterpret_cast<CARD_CONTEXT*>(i + 1);  // the order of queueing
        ListInsertByPriority(list, job);
    }
    std::vector<std::pair<LONG, size_t>> order;
    while (auto* job = static_cast<WORKER_JOB*>(ListFirstRef(list))) {
        order.emplace_back(job->Priority, reinterpret_cast<size_t>(job->Context));
        ListMarkDead(list, job, nullptr);
        ListRelease(list, job);
        ListRelease(list, job);
    }
    EXPECT_EQ(order, (std::vector<std::pair<LONG, size_t>>{{-1, 3}, {-1, 6}, {0, 1}, {0, 2}, {0, 5}, {2, 4}}));
    EXPECT_TRUE(ListDelete(list));
}

}  // namespace
