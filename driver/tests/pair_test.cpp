// The channel-pair machine on a built card context: the counter's users
// and enable words, start and stop in the autonomous and synchronous
// modes, repeated and stray stops, the input read position, and the
// format limits.
#include <algorithm>

#include "card_context_fixture.h"
#include "core/registers.h"
#include "dma/dma.h"
#include "pair/pair.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr ModelCase kZx8 = kModels[3];

// Drives the pair functions directly on a card context that Card() builds with its DMA buffers.
// Tests steer the counter through its fields, so they check counts, flags and register shadows
// instead of waiting for frames to move.
class PairTest : public CardContextTest {
protected:
    PairTest() { realTime_ = true; }
    CARD_CONTEXT* Card(TStartStopMode mode) {
        auto& s = Plug(kZx8);
        EXPECT_TRUE(Build(s));
        CARD_CONTEXT* c = s.context;
        // The pairs' BufferStart memory is needed by the tests that fill or rewind a buffer, so it
        // is set up before any pair is handed out. The mode is written last and replaces whatever
        // the build left in the counter.
        EXPECT_EQ(SetUpDmaBuffers(c, &c->Settings->PciCfg), 1);
        c->PairCounter->StartStopMode = mode;
        return c;
    }
    // Reaches the buffers through the contexts in slots_, so it has to run while the slots still
    // hold them: before the base class's TearDown, and before FreshMachine in a test that builds
    // more than one card.
    void FreeBuffers() {
        for (auto& s : slots_)
            if (s.context) FreeDmaBuffers(s.context);
    }
    void TearDown() override {
        FreeBuffers();
        CardContextTest::TearDown();
    }
    // Reads the driver's shadow of the register. One word carries the slots of several pairs, so a
    // caller that asks about a single pair masks the result with that pair's SlotMask.
    static ULONG EnableWord(CARD_CONTEXT* c, const CHANNEL_PAIR* p) { return RegisterShadow(c, p->EnableWord); }
};

// Joining and starting are counted apart: AcquireCounter and ReleaseCounter move Users, StartPair
// and StopPair move RunningCount. Here RunningCount goes 2, 1, 1, 0 over the three stops while
// Users stays at 2 until the releases.
TEST_F(PairTest, AutonomousPairsStartAndStopOnTheirOwn) {
    CARD_CONTEXT* c = Card(_Autonom);
    PAIR_COUNTER* counter = c->PairCounter;
    CHANNEL_PAIR* a = FindOutputPair(c, 0);
    CHANNEL_PAIR* b = FindOutputPair(c, 1);
    AcquireCounter(a);
    AcquireCounter(b);
    AcquireCounter(b);  // a second join changes nothing
    EXPECT_EQ(counter->Users, 2u);
    EXPECT_TRUE(a->Running && b->Running);
    EXPECT_EQ(EnableWord(c, a), a->SlotMask | b->SlotMask);

    StartPair(a);
    StartPair(b);
    EXPECT_TRUE(counter->Running);
    EXPECT_EQ(counter->RunningCount, 2u);
    StopPair(a);
    EXPECT_TRUE(counter->Running) << "the other pair still runs";
    EXPECT_TRUE(a->Paused);
    EXPECT_FALSE(b->Paused);
    StopPair(a);  // repeated: the count must not drop for b
    EXPECT_EQ(counter->RunningCount, 1u);
    EXPECT_TRUE(counter->Running);
    StopPair(b);
    EXPECT_FALSE(counter->Running);
    EXPECT_EQ(counter->RunningCount, 0u);
    EXPECT_EQ(EnableWord(c, a), 0u) << "the output enable words are cleared with the counter";

    // Sets the running bit by hand so that the releases have something to clear. The first release
    // takes Users from 2 to 1 and must leave the bit; the one that reaches 0 clears it.
    WriteRegisterBits(c, zx8reg::kRun, zx8reg::kRunRunning, zx8reg::kRunRunning);
    ReleaseCounter(a);
    EXPECT_EQ(counter->Users, 1u);
    EXPECT_NE(RegisterShadow(c, zx8reg::kRun) & zx8reg::kRunRunning, 0u);
    ReleaseCounter(b);
    // A repeated release of a pair that has already left must not take Users below zero.
    ReleaseCounter(b);
    EXPECT_EQ(counter->Users, 0u);
    EXPECT_FALSE(a->Running || b->Running);
    EXPECT_EQ(RegisterShadow(c, zx8reg::kRun) & zx8reg::kRunRunning, 0u) << "the last user clears the running bit";
}

// In both modes one pair's stop halts the counter for all its owners, and one pair's start brings
// back those that were paused along with it, here an output and an input.
TEST_F(PairTest, SynchronousStopPausesEveryPairAndARestartResumesThem) {
    for (TStartStopMode mode : {_Synchron, _SyncBus}) {
        SCOPED_TRACE(mode);
        CARD_CONTEXT* c = Card(mode);
        PAIR_COUNTER* counter = c->PairCounter;
        CHANNEL_PAIR* a = FindOutputPair(c, 0);
        CHANNEL_PAIR* b = FindPair(c, PAIR_INPUT, 0);
        AcquireCounter(a);
        AcquireCounter(b);
        StartPair(a);
        StartPair(b);
        EXPECT_FALSE(a->Paused || b->Paused);
        StopPair(a);
        EXPECT_FALSE(counter->Running);
        EXPECT_TRUE(a->Paused && b->Paused) << "the first stop pauses both";
        EXPECT_EQ(EnableWord(c, a) & a->SlotMask, 0u) << "the stop cleared the output's slots";
        StartPair(a);
        EXPECT_TRUE(counter->Running);
        EXPECT_FALSE(a->Paused || b->Paused) << "the restart resumes both";
        EXPECT_EQ(EnableWord(c, a) & a->SlotMask, a->SlotMask) << "and enables the output that holds the counter again";
        // Now each pair is stopped by its own call, the second while the counter already stands.
        // The count must end at 0, so that starting a alone gives 1 and not 2.
        StopPair(b);
        StopPair(a);
        EXPECT_EQ(counter->RunningCount, 0u) << "every stopped pair left the count";
        StartPair(a);
        EXPECT_EQ(counter->RunningCount, 1u);
        StopPair(a);
        ReleaseCounter(a);
        ReleaseCounter(b);
        // The next mode plugs a new card, so this one's buffers go first, while its context can
        // still be found.
        FreeBuffers();
        FreshMachine();
    }
}

TEST_F(PairTest, StopsAndClosesOfPairsThatHoldNothingChangeNothing) {
    CARD_CONTEXT* c = Card(_Autonom);
    PAIR_COUNTER* counter = c->PairCounter;
    CHANNEL_PAIR* a = FindOutputPair(c, 0);
    CHANNEL_PAIR* b = FindOutputPair(c, 1);
    AcquireCounter(b);
    StartPair(b);
    // a never joined nor started.
    StopPair(a);
    ReleaseCounter(a);
    StopOutputPair(a);
    // Closing a pair that was never opened still reports 1 and leaves InUseCount at 0. Joining and
    // starting b did not raise that count either; only an open does.
    EXPECT_EQ(ClosePair(a), 1);
    EXPECT_TRUE(counter->Running);
    EXPECT_EQ(counter->RunningCount, 1u);
    EXPECT_EQ(counter->Users, 1u);
    EXPECT_EQ(c->InUseCount, 0);
    EXPECT_TRUE(b->Running);
    // Unlike StopPair, this also gives up the counter and rewinds the pair: the pointer returns to
    // the buffer's start, the whole buffer is to be filled again, and the pair ends armed rather
    // than paused.
    StopOutputPair(b);
    EXPECT_FALSE(counter->Running);
    EXPECT_EQ(counter->Users, 0u);
    EXPECT_EQ(b->BufferCurrent, b->BufferStart);
    EXPECT_EQ(b->FramesToFill, counter->BufferLength);
    EXPECT_TRUE(b->Armed);
    EXPECT_FALSE(b->Running || b->Paused || b->Refill);
}

TEST_F(PairTest, InputReadsHalfABufferBehindTheHardwareAndCountsAtPause) {
    CARD_CONTEXT* c = Card(_Autonom);
    PAIR_COUNTER* counter = c->PairCounter;
    const ULONG length = counter->BufferLength;
    ASSERT_GT(length, 64u);
    CHANNEL_PAIR* in = FindPair(c, PAIR_INPUT, 1);
    CHANNEL_PAIR* other = FindPair(c, PAIR_INPUT, 0);
    AcquireCounter(other);
    // Keeps the counter running throughout, so that starting and pausing the tested input never
    // starts or halts the counter itself.
    StartPair(other);  // the counter runs
    AcquireCounter(in);
    EXPECT_EQ(EnableWord(c, in) & in->SlotMask, in->SlotMask);
    // The read pointer starts at (hw + length / 2) modulo length, and a pause sets the pending
    // frames to (hwAtPause - read) modulo length. With a length of 512, the second row starts at
    // 261 and reads from (261 + 256) % 512 = 5; pausing at 4 gives -1, which wraps to 511.
    struct Case {
        ULONG hw;           // the counter's position at start
        ULONG read;         // the read pointer then
        ULONG hwAtPause;
        LONG pendingAtPause;
    } const cases[] = {
        {0, length / 2, length / 2 + 10, 10},
        {length / 2 + 5, 5, 4, static_cast<LONG>(length - 1)},
        {length - 1, length / 2 - 1, length / 2 - 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hw);
        // Must be set before the start, which derives the read pointer from it; the later
        // assignment likewise has to precede the stop.
        counter->CachedPosition = k.hw;
        StartPair(in);
        EXPECT_EQ(in->BufferCurrent - in->BufferStart, ptrdiff_t(k.read));
        // Negative because the half buffer ahead of the hardware has yet to be written before a
        // frame can be delivered.
        EXPECT_EQ(in->FramesPending, -static_cast<LONG>(length / 2));
        EXPECT_EQ(in->FramesToWrap, length - k.read);
        counter->CachedPosition = k.hwAtPause;
        StopPair(in);
        EXPECT_TRUE(in->Paused);
        EXPECT_EQ(in->FramesPending, k.pendingAtPause);
    }
    // Beyond a pause, this parks the read pointer kInputStopLead frames into the buffer with the
    // same number owed, whatever position the last case left, and withdraws the pair's slots
    // although the counter runs on for the other input.
    StopInputPair(in);
    EXPECT_EQ(in->BufferCurrent - in->BufferStart, ptrdiff_t(kInputStopLead));
    EXPECT_EQ(in->FramesPending, -static_cast<LONG>(kInputStopLead));
    EXPECT_EQ(in->FramesToWrap, length - kInputStopLead);
    EXPECT_TRUE(in->Paused && in->Armed);
    EXPECT_EQ(EnableWord(c, in) & in->SlotMask, 0u) << "a disabled input clears its slot bits";
    EXPECT_EQ(EnableWord(c, other) & other->SlotMask, other->SlotMask);
    StopInputPair(other);
}

TEST_F(PairTest, DisablingAnOutputSilencesItsWholeBuffer) {
    CARD_CONTEXT* c = Card(_Autonom);
    CHANNEL_PAIR* out = FindOutputPair(c, 2);
    const ULONG length = c->PairCounter->BufferLength;
    // The buffer holds two words per frame, one for each channel, hence 2 * length. The pair is
    // never started, so the silence can only come from its leaving the counter.
    for (ULONG i = 0; i < 2 * length; ++i) out->BufferStart[i] = 0x123456;
    AcquireCounter(out);
    ReleaseCounter(out);
    ULONG nonzero = 0;
    for (ULONG i = 0; i < 2 * length; ++i) nonzero += out->BufferStart[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST_F(PairTest, FormatLimits) {
    CARD_CONTEXT* c = Card(_Autonom);
    CHANNEL_PAIR* p = FindOutputPair(c, 0);
    // The block's range narrowed to the clock source's.
    const CLOCK_SOURCE* source = c->ClockNode->Current;
    // A source limit of 0 means no limit: it becomes 0 for the minimum and ~0u for the maximum, so
    // the block's own limit wins in std::max and std::min.
    const ULONG lo = std::max(p->Block->Caps.MinRate, source->RateMin ? source->RateMin : 0u);
    const ULONG hi = std::min(p->Block->Caps.MaxRate, source->RateMax ? source->RateMax : ~0u);
    // Puts the 48000 and 96000 rows strictly inside the range, so a refusal there comes from the
    // tag, the channels or the bits and not from the rate.
    ASSERT_LT(lo, 48000u);
    ASSERT_GT(hi, 96000u);
    // The rate is tried on each limit and one step outside it. The last row would fail on its tag,
    // its six channels and its zero rate; the TRUE at its end lifts all three checks.
    struct Case {
        PAIR_FORMAT format;
        bool allowed;
    } const cases[] = {
        {{kFormatTagPcm, 2, 16, 2, 48000, FALSE}, true},
        {{kFormatTagPassThrough, 2, 24, 3, 96000, FALSE}, true},
        {{kFormatTagPcm, 2, 32, 4, lo, FALSE}, true},
        {{kFormatTagPcm, 2, 32, 4, hi, FALSE}, true},
        {{kFormatTagPcm, 2, 16, 2, lo - 1, FALSE}, false},
        {{kFormatTagPcm, 2, 16, 2, hi + 1, FALSE}, false},
        {{kFormatTagPcm, 1, 16, 2, 48000, FALSE}, false},
        {{kFormatTagPcm, 4, 16, 2, 48000, FALSE}, false},
        {{kFormatTagPcm, 2, 7, 1, 48000, FALSE}, false},
        {{kFormatTagPcm, 2, 33, 5, 48000, FALSE}, false},
        {{3, 2, 32, 4, 48000, FALSE}, false},  // float
        {{3, 6, 32, 4, 0, TRUE}, true},        // passes unconverted
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.format.Tag << " " << k.format.Channels << "ch " << k.format.BitsPerSample
                                          << "bit " << k.format.Rate);
        EXPECT_EQ(IsFormatAllowed(p, &k.format) != 0, k.allowed);
    }
    ULONG min = 0, max = 0;
    GetPairRateRange(p, &min, &max);
    EXPECT_EQ(min, lo);
    EXPECT_EQ(max, hi);
}

TEST_F(PairTest, OpenRefusesAFormatWithoutAConverter) {
    CARD_CONTEXT* c = Card(_Autonom);
    CHANNEL_PAIR* p = FindOutputPair(c, 0);
    CHANNEL_PAIR* second = FindOutputPair(c, 1);
    ULONG rate = 0;
    LONG result = 0;
    // 32 bits are within the limits; it is the 8-byte sample, where the allowed rows use 4, that
    // has no converter.
    const PAIR_FORMAT wide{kFormatTagPcm, 2, 32, 8, 48000, FALSE};
    EXPECT_FALSE(OpenPair(p, &wide, &rate, &result));
    EXPECT_EQ(result, -49);
    // Passing unconverted is the later pairs' only.
    const PAIR_FORMAT raw{kFormatTagPcm, 2, 32, 8, 48000, TRUE};
    EXPECT_FALSE(OpenPair(p, &raw, &rate, &result));
    EXPECT_EQ(result, -49);
    OpenPair(second, &raw, &rate, &result);
    // The open may still fail for another reason, so only the missing-converter result is ruled
    // out, and the use count below is checked against whether the pair really opened.
    EXPECT_NE(result, -49);
    EXPECT_FALSE(p->Open);
    EXPECT_EQ(c->InUseCount, second->Open ? 1 : 0);
    ClosePair(second);
    EXPECT_EQ(c->InUseCount, 0);
}

}  // namespace
