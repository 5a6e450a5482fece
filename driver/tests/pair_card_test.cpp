// Channel pairs on a started card against the card model: two owners on
// one counter in the autonomous and synchronous modes, an input ramp
// delivered from the start position, a start's wait on an external clock,
// and a route with its volume heard at the card's output and brought back
// by a restart.
#include <chrono>
#include <thread>

#include "driver_machine.h"
#include "support/wave_card.h"
#include "mixer/mixer.h"
#include "pair/pair.h"
#include "clock/clock.h"
#include "machine/clock.h"
#include "config/card_settings.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;
const PAIR_FORMAT kStereo32{kFormatTagPcm, 2, 32, 4, 44100, FALSE};

// The device mutex around the pair operations, as their callers hold it.
struct DeviceLock {
    DeviceLock() { DeviceMutexLock(TRUE); }
    ~DeviceLock() { DeviceMutexLock(FALSE); }
};

LONG Open(CHANNEL_PAIR* p, ULONG rateWanted = 44100, ULONG* rate = nullptr) {
    DeviceLock g;
    PAIR_FORMAT f = kStereo32;
    f.Rate = rateWanted;
    ULONG got = 0;
    LONG result = 0;
    OpenPair(p, &f, &got, &result);
    if (rate) *rate = got;
    return result;
}
void Start(CHANNEL_PAIR* p) {
    DeviceLock g;
    AcquireCounter(p);
    StartPair(p);
}
void Stop(CHANNEL_PAIR* p) {
    DeviceLock g;
    StopPair(p);
}
void Close(CHANNEL_PAIR* p) {
    DeviceLock g;
    ClosePair(p);
}

// Waits (on the host clock) until the card moved frames more frames.
void WaitFrames(simcard::Card& card, uint64_t frames) {
    const uint64_t until = card.dma_frames() + frames;
    for (int i = 0; i < 4000 && card.dma_frames() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(card.dma_frames(), until);
}

int32_t Half(int32_t sample) { return static_cast<int32_t>(int64_t{sample} * 0x4000 / 0x8000); }

TEST(PairCard, AutonomousOwnersShareTheDmaAndTheLastStopReleasesIt) {
    DriverMachine m;
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    ASSERT_EQ(c->PairCounter->StartStopMode, _Autonom);
    CHANNEL_PAIR* a = FindOutputPair(c, 0);
    CHANNEL_PAIR* b = FindOutputPair(c, 1);
    ASSERT_EQ(Open(a), 1);
    ULONG rate = 0;
    EXPECT_EQ(Open(a, 44100, &rate), -50) << "open already";
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(Open(b, 48000, &rate), -51) << "44100 is in force";
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(Open(b), 1);
    EXPECT_EQ(c->InUseCount, 2);

    Start(a);
    Start(b);
    EXPECT_TRUE(card->dma_running());
    Stop(a);
    WaitFrames(*card, 256);
    EXPECT_TRUE(card->dma_running()) << "b still runs";
    EXPECT_TRUE(a->Paused);
    Stop(a);
    EXPECT_TRUE(card->dma_running()) << "a repeated stop is no second stop";
    Stop(b);
    EXPECT_FALSE(c->PairCounter->Running);
    EXPECT_EQ(c->DmaStartCount, 0) << "the DMA engine is released";
    EXPECT_EQ(c->IntEnabled, 0);
    Close(a);
    EXPECT_TRUE(card->dma_running()) << "the card runs while the counter has a user";
    Close(b);
    EXPECT_FALSE(card->dma_running()) << "the last user stops it";
    EXPECT_EQ(c->InUseCount, 0);
    EXPECT_EQ(c->ClockNode->Users, 0u);
    EXPECT_EQ(c->PairCounter->Users, 0u);
    EXPECT_EQ(m.shutdown(), "");
}

TEST(PairCard, SynchronousStopPausesTheOtherOwnerAndTheRestartResumesBoth) {
    DriverMachine m;
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    c->PairCounter->StartStopMode = _Synchron;
    CHANNEL_PAIR* a = FindOutputPair(c, 0);
    CHANNEL_PAIR* b = FindPair(c, PAIR_INPUT, 0);
    ASSERT_EQ(Open(a), 1);
    ASSERT_EQ(Open(b), 1);
    Start(a);
    Start(b);
    EXPECT_TRUE(card->dma_running());
    Stop(a);
    EXPECT_FALSE(c->PairCounter->Running);
    EXPECT_EQ(c->DmaStartCount, 0);
    EXPECT_TRUE(a->Paused && b->Paused);
    {
        DeviceLock g;
        StartPair(a);
    }
    EXPECT_TRUE(c->PairCounter->Running);
    EXPECT_EQ(c->DmaStartCount, 1);
    EXPECT_TRUE(card->dma_running());
    EXPECT_FALSE(a->Paused || b->Paused);
    WaitFrames(*card, 256);
    Close(b);
    Close(a);
    EXPECT_FALSE(card->dma_running());
    EXPECT_EQ(c->DmaStartCount, 0);
    EXPECT_EQ(m.shutdown(), "");
}

// An input pair that its owner paused while another owner's stream runs
// the counter: the synchronous modes' counter carries it on (the block
// transfer records for it), the autonomous mode leaves it where it stood.
TEST(PairCard, APausedInputIsLeftAloneOnlyInTheAutonomousMode) {
    for (TStartStopMode mode : {_Autonom, _Synchron}) {
        SCOPED_TRACE(mode);
        DriverMachine m;
        CARD_INSTANCE* instance = m.plug_started(0, kZx8);
        ASSERT_TRUE(instance);
        CARD_CONTEXT* c = instance->Context;
        auto card = m.card(0);
        c->PairCounter->StartStopMode = mode;
        CHANNEL_PAIR* out = FindOutputPair(c, 0);
        CHANNEL_PAIR* in = FindPair(c, PAIR_INPUT, 1);
        ASSERT_EQ(Open(out), 1);
        ASSERT_EQ(Open(in), 1);
        std::vector<uint32_t> host(2 * 4096, 0);
        in->HostStart = in->HostCurrent = reinterpret_cast<PUCHAR>(host.data());
        in->HostSize = static_cast<ULONG>(host.size() * 4);
        {
            DeviceLock g;
            AcquireCounter(in);
            PausePair(in);
        }
        Start(out);
        EXPECT_TRUE(c->PairCounter->Running);
        EXPECT_TRUE(in->Paused);
        WaitFrames(*card, 2048);
        Stop(out);
        EXPECT_TRUE(in->Paused);
        const ULONGLONG recorded = in->FrameCount;
        if (mode == _Autonom)
            EXPECT_EQ(recorded, 0u);
        else
            EXPECT_GE(recorded, 1024u);
        in->HostStart = in->HostCurrent = nullptr;
        Close(in);
        Close(out);
        EXPECT_EQ(m.shutdown(), "");
    }
}

// A counter's start on an external clock waits (at most 400 ms) only while
// the clock does not run at the rate asked of it.
TEST(PairCard, AStartOnAnExternalClockWaitsOnlyForTheRateAskedOfIt) {
    struct Case {
        ULONG asked;  // of the word clock (0: nothing asked); it runs at 48000
        bool waits;   // the start waits its full 400 ms
    };
    for (const Case k : {Case{0, false}, Case{48000, false}, Case{44100, true}}) {
        SCOPED_TRACE(k.asked);
        DriverMachine m;
        CARD_INSTANCE* instance = m.plug_started(0, kZx8);
        ASSERT_TRUE(instance);
        CARD_CONTEXT* c = instance->Context;
        auto card = m.card(0);
        card->attach_clock(simcard::ClockInput::word, {48000, 0});
        TCardConfig block;
        GetCardConfig(c, &block);
        block.WcMode = _wcmWCx1;
        block.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
        block.ClkNodeCfg[0].idPrefCsrc = CLOCK_WORD;
        SetCardConfig(c, &block);
        CLOCK_SOURCE* wc = c->ClockSources[CLOCK_WORD];
        for (int i = 0; i < 4000 && EffectiveRate(wc) != 48000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(EffectiveRate(wc), 48000u);
        ASSERT_EQ(c->ClockNode->Current, wc);
        CHANNEL_PAIR* p = FindOutputPair(c, 0);
        ASSERT_EQ(Open(p, 48000), 1);
        if (k.asked) {
            DeviceLock g;
            SetSourceRate(wc, k.asked);
        }
        const int64_t before = machine::clock().uptime_ns();
        Start(p);
        const int64_t took_ms = (machine::clock().uptime_ns() - before) / 1'000'000;
        EXPECT_TRUE(c->PairCounter->Running);
        if (k.waits)
            EXPECT_GE(took_ms, 400);
        else
            EXPECT_LT(took_ms, 200);
        Close(p);
        EXPECT_EQ(m.shutdown(), "");
    }
}

TEST(PairCard, AnInputRampArrivesFromTheStartPositionOverThreeWraps) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartWaveCard(m);  // a DPC late by half a 512-frame buffer would lose frames
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    const unsigned kChannel = 2;  // input pair 1
    card->set_input_signal(kChannel, {simcard::Card::InputSignal::ramp});
    card->set_input_signal(kChannel + 1, {simcard::Card::InputSignal::ramp});
    CHANNEL_PAIR* in = FindPair(c, PAIR_INPUT, 1);
    const ULONG length = c->PairCounter->BufferLength;
    ASSERT_EQ(Open(in), 1);
    // A host ring that holds four buffers without wrapping.
    const ULONG frames = 4 * length;
    std::vector<uint32_t> host(2 * size_t(frames), 0xDEADBEEF);
    in->HostStart = in->HostCurrent = reinterpret_cast<PUCHAR>(host.data());
    in->HostSize = frames * 8;
    ASSERT_EQ(in->HostBytesPerFrame, 8u);
    const uint64_t started = card->dma_frames();  // the DMA does not run
    Start(in);
    // The read pointer starts half a buffer after the hardware; the card's
    // DPC may already have moved it by what it delivered past that half.
    ULONGLONG counted0 = 0;
    ptrdiff_t position = 0;
    for (;;) {
        counted0 = in->FrameCount;
        position = in->BufferCurrent - in->BufferStart;
        if (in->FrameCount == counted0) break;
    }
    const ULONGLONG past = counted0 > length / 2 ? counted0 - length / 2 : 0;
    EXPECT_EQ(position, ptrdiff_t((length / 2 + past) % length)) << "half a buffer after the hardware, " << counted0 << " frames counted";
    for (int i = 0; i < 4000 && in->FrameCount < 3 * length + length / 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Stop(in);
    const ULONGLONG counted = in->FrameCount;
    ASSERT_GE(counted, 3 * length + length / 2);
    // Delivered: everything the hardware wrote after the first half buffer.
    const ULONG delivered = static_cast<ULONG>(counted - length / 2);
    // The ramp's value tells the frame it was sampled at: the first one
    // delivered was written at the buffer's half, the rest follow without
    // a gap or a repeat.
    auto frameOf = [](int32_t sample, unsigned input) {
        return ((static_cast<uint32_t>(sample) & 0xFFFFFF) / 256 - input * 4096) & 0xFFFF;
    };
    const uint32_t first = frameOf(static_cast<int32_t>(host[0]) >> 8, kChannel);
    EXPECT_EQ((first + 65536 - (started + length / 2) % 65536) % length, 0u) << "delivered from the start position";
    for (ULONG f = 0; f < delivered; ++f)
        for (unsigned ch = 0; ch < 2; ++ch) {
            const int32_t got = static_cast<int32_t>(host[2 * size_t(f) + ch]) >> 8;
            ASSERT_EQ(frameOf(got, kChannel + ch), (first + f) & 0xFFFF) << "frame " << f << " channel " << ch;
        }
    EXPECT_EQ(host[2 * size_t(delivered)], 0xDEADBEEFu) << "nothing beyond what was counted";
    in->HostStart = in->HostCurrent = nullptr;
    Close(in);
    EXPECT_EQ(m.shutdown(), "");
}

// Output 0 carries input 3 at half amplitude: checked over a captured
// stretch of the card's output.
void ExpectHalfOfInput3(simcard::Card& card) {
    const uint64_t mark = card.output_mark(0);
    WaitFrames(card, 1024);
    const std::vector<int32_t> out = card.output_since(0, mark);
    ASSERT_GE(out.size(), 512u);
    ULONG nonzero = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], Half(simcard::Card::ramp_sample(3, mark + i))) << "frame " << i;
        nonzero += out[i] != 0;
    }
    EXPECT_GT(nonzero, out.size() / 2);
}

TEST(PairCard, ARoutedInputIsHeardAtItsVolumeAndComesBackAfterARestart) {
    auto store = machine::registry::Store::open_memory();
    const ULONG word = 0x80000000u | (3u << 16) | 0x4000;
    {
        DriverMachine m(store);
        CARD_INSTANCE* instance = m.plug_started(0, kZx8);
        ASSERT_TRUE(instance);
        CARD_CONTEXT* c = instance->Context;
        auto card = m.card(0);
        card->set_input_signal(3, {simcard::Card::InputSignal::ramp});
        CHANNEL_PAIR* out = FindOutputPair(c, 0);
        {
            DeviceLock g;
            const PAIR_ROUTE route[2] = {{RM_REC_DMA_NOW, 3}, {RM_PLAY_DMA, 0}};
            ASSERT_EQ(SetRoute(out, route), 1);
            SetOutputVolume(out, 0, 0x4000);
        }
        EXPECT_EQ(c->DspTable->Shadow[0], word);
        EXPECT_EQ(card->reg(0, 0x5400), word);
        CHANNEL_PAIR* other = FindOutputPair(c, 3);  // something keeps the DMA running
        ASSERT_EQ(Open(other), 1);
        Start(other);
        ExpectHalfOfInput3(*card);
        Close(other);
        auto h = m.open_coreif(0);
        ASSERT_TRUE(h);
        h.reset();  // CLEANUP saves the settings
        kernel::io::wait_idle();
        ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
        EXPECT_EQ(m.shutdown(), "");
    }
    DriverMachine m(store);
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    card->set_input_signal(3, {simcard::Card::InputSignal::ramp});
    EXPECT_EQ(c->DspTable->Shadow[0], word) << "loaded at the block's start";
    EXPECT_EQ(card->reg(0, 0x5400), word);
    CHANNEL_PAIR* other = FindOutputPair(c, 3);
    ASSERT_EQ(Open(other), 1);
    Start(other);
    ExpectHalfOfInput3(*card);
    Close(other);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
