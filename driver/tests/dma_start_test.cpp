// The card start with its DMA against the card model: the set-up's
// registers, the interrupt test and its failures, the block transfer of
// a 16-bit stream in both directions, the block-count change mid-stream,
// power down and up, and removal while the DMA runs.
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "coreif/coreif_requests.h"
#include "tavrinzx8/coreif.h"
#include "dma/dma.h"
#include "dma/sample_convert.h"
#include "driver_machine.h"
#include "kservice/sync.h"
#include "portcls/pc_control.h"
#include "simcard/recorder.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr char16_t kCard0Key[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card0";

void SetCard0(const char16_t* name, ULONG value) {
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCard0Key)), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCard0Key, name, REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A Windows audio stream's pair as the pair code leaves it running: open,
// armed, running, a 16-bit stereo host ring, its slots enabled.
struct Stream {
    CHANNEL_PAIR* pair = nullptr;
    std::vector<int16_t> ring;  // interleaved frames

    Stream(CARD_CONTEXT* c, CHANNEL_PAIR* p, size_t frames) : pair(p), ring(frames * 2) {
        p->Converter = SampleConverterFor(2);
        p->HostStart = p->HostCurrent = reinterpret_cast<PUCHAR>(ring.data());
        p->HostSize = static_cast<ULONG>(ring.size() * sizeof(int16_t));
        p->HostBytesPerFrame = 4;
        p->FramesPending = 0;
        p->FrameCount = 0;
        p->Refill = p->Direction == PAIR_OUTPUT;
        p->Open = p->Armed = p->Running = TRUE;
        WriteRegisterBits(c, p->EnableWord, p->SlotMask, p->SlotMask);
    }
    // The frames the block transfer moved (written by the DPC).
    ULONG64 frames() const { return __atomic_load_n(&pair->FrameCount, __ATOMIC_ACQUIRE); }
    // The pair's channels within their direction.
    unsigned left() const { return pair->FirstChannel; }
    unsigned right() const { return pair->FirstChannel + 1; }
};

// A started 64-channel card (a ZX8) with 64 blocks of DMA: a buffer of
// 1024 frames, so that a DPC is never late by a whole buffer.
class StartedCard : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(HandStart how = {}) {
        SetCard0(u"DmaNumBlocks", 64);
        instance = m.plug_started(0, 0x4780, -1, how);
        ASSERT_NE(instance, nullptr);
        ctx = instance->Context;
        ASSERT_NE(ctx, nullptr);
        card = m.card(0);
    }
    // Waits until the card moved frames more (from now).
    void run_frames(uint64_t frames) {
        const uint64_t until = card->dma_frames() + frames;
        ASSERT_TRUE(WaitFor([&] { return card->dma_frames() >= until; }));
    }
    void stop_dma() {
        StopDma(ctx);
        WriteRegisterBits(ctx, zx8reg::kRun, zx8reg::kRunRunning, 0);
    }

    DriverMachine m;
    CARD_INSTANCE* instance = nullptr;
    CARD_CONTEXT* ctx = nullptr;
    std::shared_ptr<simcard::Card> card;
};

// The samples after the leading silence.
std::vector<int32_t> Sounding(const std::vector<int32_t>& v) {
    auto first = std::find_if(v.begin(), v.end(), [](int32_t s) { return s != 0; });
    return std::vector<int32_t>(first, v.end());
}

// The output ramp: frame i of the host ring holds 1 + i on the left and
// -(1 + i) on the right; the card's outputs carry x << 8.
void FillRamp(Stream& s) {
    const size_t frames = s.ring.size() / 2;
    for (size_t i = 0; i < frames; ++i) {
        s.ring[2 * i] = static_cast<int16_t>(1 + i);
        s.ring[2 * i + 1] = static_cast<int16_t>(-1 - static_cast<int>(i));
    }
}

// Whether the captured channel plays the ring, each frame once and in
// order, wrapping at the ring's end, from its first sounding sample on (a
// DPC late at the stream's start may let the card pass a few frames before
// the first fill); names the first fault.
::testing::AssertionResult PlaysTheRing(const std::vector<int32_t>& captured, size_t ringFrames, int sign,
                                        size_t atLeast) {
    const std::vector<int32_t> v = Sounding(captured);
    if (v.size() < atLeast) return ::testing::AssertionFailure() << "only " << v.size() << " samples sounded";
    const int32_t first = sign * v[0] / 256 - 1;  // the ring frame it starts at
    if (v[0] % 256 != 0 || first < 0 || size_t(first) >= ringFrames)
        return ::testing::AssertionFailure() << "the first sample " << v[0] << " is not on the ramp";
    for (size_t k = 0; k < v.size(); ++k) {
        const int32_t want = sign * static_cast<int32_t>(1 + (first + k) % ringFrames) * 256;
        if (v[k] != want)
            return ::testing::AssertionFailure() << "sample " << k << " is " << v[k] << ", not " << want;
    }
    return ::testing::AssertionSuccess();
}

// Whether the captured channel plays the ring from its first frame on,
// each frame once and in order (wrapping at the ring's end), with silence
// allowed between frames (a lead, a restart); names the first fault.
::testing::AssertionResult PlaysTheRingFromItsStart(const std::vector<int32_t>& captured, size_t ringFrames,
                                                    size_t atLeast) {
    size_t k = 0;
    for (size_t i = 0; i < captured.size(); ++i) {
        if (captured[i] == 0) continue;
        const int32_t want = static_cast<int32_t>(1 + k % ringFrames) * 256;
        if (captured[i] != want)
            return ::testing::AssertionFailure() << "sample " << i << " is " << captured[i] << ", not " << want
                                                 << " (ring frame " << k % ringFrames << ")";
        ++k;
    }
    if (k < atLeast) return ::testing::AssertionFailure() << "only " << k << " samples sounded";
    return ::testing::AssertionSuccess();
}

TEST_F(StartedCard, TheStartSetsUpTheDmaAndItsInterruptTestPasses) {
    EXPECT_EQ(ctx->StartResult, START_OK);
    EXPECT_TRUE(ctx->HwStarted);
    EXPECT_GE(LoadWord(&ctx->DpcCount), 2);  // the start's test
    // Single-slice: the buffer's bus address, 64 blocks of 64-byte regions.
    EXPECT_EQ(card->reg(0, REG_DMA_ADDRESS * 4), static_cast<uint32_t>(ctx->DmaSliceAddress[0].QuadPart));
    EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), 64u);
    EXPECT_EQ(card->reg(0, zx8reg::kRegionSize * 4), 64u * 64);
    EXPECT_EQ(ctx->PairCounter->BufferLength, 1024u);
    EXPECT_EQ(card->reg(0, zx8reg::kControl * 4) & ctx->IntEnableMask, ctx->IntEnableMask);
    // The test's DMA stopped: the engine idles, nothing counts it started.
    EXPECT_EQ(card->reg(0, zx8reg::kRun * 4) & (zx8reg::kRunRunning | zx8reg::kRunInUse), 0u);
    EXPECT_FALSE(card->dma_running());
    EXPECT_EQ(LoadWord(&ctx->DmaStartCount), 0);
    // Already started: 1 at once. The test runs again.
    EXPECT_EQ(StartCard(ctx), START_OK);
    EXPECT_EQ(TestInterrupt(ctx), START_OK);
    EXPECT_FALSE(card->dma_running());
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, APlayedRampReachesTheOutputsWithNoGapOrRepeat) {
    CHANNEL_PAIR* out = FindOutputPair(ctx, 0);
    ASSERT_NE(out, nullptr);
    Stream s(ctx, out, 1000);  // wraps inside blocks and inside the card buffer
    FillRamp(s);
    const uint64_t markL = card->output_mark(s.left()), markR = card->output_mark(s.right());
    ASSERT_TRUE(StartDma(ctx));
    run_frames(300 * 16);  // about five card buffers
    stop_dma();
    EXPECT_TRUE(PlaysTheRing(card->output_since(s.left(), markL), 1000, 1, 280 * 16));
    EXPECT_TRUE(PlaysTheRing(card->output_since(s.right(), markR), 1000, -1, 280 * 16));
    // The pair beside it stays silent.
    const unsigned other = FindOutputPair(ctx, 1)->FirstChannel;
    const uint64_t markO = card->output_mark(other);
    ASSERT_TRUE(StartDma(ctx));
    run_frames(16 * 16);
    stop_dma();
    const auto silent = card->output_since(other, markO);
    EXPECT_FALSE(silent.empty());
    EXPECT_TRUE(Sounding(silent).empty());
    EXPECT_GE(s.frames(), 280u * 16);
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, WhatTheCardPlaysIsRecordedToAWavFile) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("dma_record_" + std::to_string(::getpid()) + ".wav")).string();
    simcard::record_outputs(*card, path, 2);
    Stream s(ctx, FindOutputPair(ctx, 0), 1000);
    FillRamp(s);
    ASSERT_TRUE(StartDma(ctx));
    run_frames(200 * 16);
    stop_dma();
    card->set_output_sink(nullptr);  // the file is complete
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    std::vector<int> frames(size_t(info.frames) * 2);
    EXPECT_EQ(sf_readf_int(f, frames.data(), info.frames), info.frames);
    sf_close(f);
    std::filesystem::remove(path);
    std::vector<int32_t> left, right;
    for (size_t i = 0; i < frames.size(); i += 2) {
        left.push_back(frames[i] / 256);  // 24 bits, left-justified in the file's 32-bit samples
        right.push_back(frames[i + 1] / 256);
    }
    EXPECT_TRUE(PlaysTheRing(left, 1000, 1, 150 * 16));
    EXPECT_TRUE(PlaysTheRing(right, 1000, -1, 150 * 16));
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, AnInputRampArrivesInTheHostRingFrameByFrame) {
    CHANNEL_PAIR* in = FindPair(ctx, PAIR_INPUT, 1);
    ASSERT_NE(in, nullptr);
    Stream s(ctx, in, 16384);
    card->set_input_signal(s.left(), {simcard::Card::InputSignal::ramp});
    card->set_input_signal(s.right(), {simcard::Card::InputSignal::ramp});
    const uint64_t first = card->dma_frames();  // the DMA's first frame
    ASSERT_TRUE(StartDma(ctx));
    ASSERT_TRUE(WaitFor([&] { return s.frames() >= 300 * 16; }));
    stop_dma();
    const ULONG64 got = s.frames();
    ASSERT_GE(got, 280u * 16);
    ASSERT_LE(got, s.ring.size() / 2);
    for (size_t j = 0; j < got; ++j) {
        // The converter gives w >> 8: the ramp's 16-bit value.
        const auto want = [&](unsigned ch) {
            return static_cast<int16_t>(simcard::Card::ramp_sample(ch, first + j) >> 8);
        };
        ASSERT_EQ(s.ring[2 * j], want(s.left())) << "frame " << j;
        ASSERT_EQ(s.ring[2 * j + 1], want(s.right())) << "frame " << j;
    }
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, LoopbackRecordsWhatThePairsPlay) {
    ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
    SetCard0(u"DmaLoopback", 1);
    start();
    EXPECT_EQ(card->reg(0, zx8reg::kControl * 4) & zx8reg::kControlLoopback, zx8reg::kControlLoopback);
    Stream play(ctx, FindOutputPair(ctx, 2), 1000);
    FillRamp(play);
    Stream rec(ctx, FindPair(ctx, PAIR_INPUT, 2), 16384);
    ASSERT_TRUE(StartDma(ctx));
    ASSERT_TRUE(WaitFor([&] { return rec.frames() >= 200 * 16; }));
    stop_dma();
    std::vector<int32_t> left;
    for (size_t j = 0; j < rec.pair->FrameCount; ++j) left.push_back(rec.ring[2 * j] * 256);
    EXPECT_TRUE(PlaysTheRing(left, 1000, 1, 150 * 16));
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, ABlockCountChangeMidStreamKeepsTheRampGoing) {
    ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
    SetCard0(u"DmaNumBlocksAllocStep", 16);
    start();
    EXPECT_EQ(ctx->DmaBlocksAllocated, 64u);
    Stream s(ctx, FindOutputPair(ctx, 0), 1000);
    FillRamp(s);
    const uint64_t mark = card->output_mark(s.left());
    ASSERT_TRUE(StartDma(ctx));
    run_frames(100 * 16);
    TPciCfg cfg = ctx->Settings->PciCfg;
    // Refused while a client has the blocks mapped.
    InterlockedIncrement(&ctx->DmaBlocksMapped);
    cfg.DmaNumBlocks = 32;
    EXPECT_EQ(ChangeBlockCount(ctx, &cfg), 0);
    EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), 64u);
    InterlockedDecrement(&ctx->DmaBlocksMapped);
    // Smaller, then beyond the allocation (new buffers).
    for (ULONG blocks : {32u, 200u}) {
        cfg.DmaNumBlocks = blocks;
        EXPECT_EQ(ChangeBlockCount(ctx, &cfg), 1);
        EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), blocks);
        EXPECT_EQ(ctx->PairCounter->BufferLength, blocks * 16);
        EXPECT_TRUE(card->dma_running());
        run_frames(blocks * 16 * 2 + 100 * 16);
    }
    EXPECT_EQ(ctx->DmaBlocksAllocated, 208u);
    EXPECT_EQ(LoadWord(&ctx->DmaStartCount), 1);
    // The same through the request channel: stored only when it went through.
    auto request = [&](ULONG blocks) {
        UCHAR in[kCoreIfRequestHead + sizeof(TPciCfg)] = {};
        const LONG id = COREIF_REQ_PCI_CONFIG;
        std::memcpy(in, &id, sizeof id);
        cfg.DmaNumBlocks = blocks;
        std::memcpy(in + kCoreIfRequestHead, &cfg, sizeof cfg);
        UCHAR out[kCoreIfReplyHead + 4] = {};
        ULONG information = 0;
        BOOLEAN handled = FALSE;
        CoreIfHandleRequest(ctx, IOCTL_COREIF_SET, in, sizeof in, out, sizeof out, &information, &handled);
        EXPECT_TRUE(handled);
        LONG result;
        std::memcpy(&result, out, sizeof result);
        return result;
    };
    EXPECT_EQ(request(48), COREIF_RES_OK);
    EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), 48u);
    EXPECT_EQ(ctx->Settings->PciCfg.DmaNumBlocks, 48u);
    InterlockedIncrement(&ctx->DmaBlocksMapped);
    EXPECT_EQ(request(96), COREIF_RES_FAIL);
    InterlockedDecrement(&ctx->DmaBlocksMapped);
    EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), 48u);
    EXPECT_EQ(ctx->Settings->PciCfg.DmaNumBlocks, 48u);
    run_frames(48 * 16 * 2 + 100 * 16);
    stop_dma();
    EXPECT_TRUE(PlaysTheRing(card->output_since(s.left(), mark), 1000, 1, 800 * 16));
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

// A block-count change right after a start, or after a power-up that
// kept half a buffer queued, while the lead of silence ahead of the
// stream's frames is queued (or the start's refill still pending): the
// host ring goes back by the stream frames the card had not played only,
// so nothing is repeated or lost.
TEST_F(StartedCard, ABlockCountChangeRightAfterAStartOrPowerUpRepeatsNoFrame) {
    for (bool powerUp : {false, true}) {
        SCOPED_TRACE(powerUp ? "after a power-up" : "after a start");
        if (powerUp) start();  // a card of its own
        // 256 blocks: a lead of 512 frames after the refill.
        TPciCfg cfg = ctx->Settings->PciCfg;
        cfg.DmaNumBlocks = 256;
        ASSERT_EQ(ChangeBlockCount(ctx, &cfg), 1);
        const ULONG length = ctx->PairCounter->BufferLength;
        ASSERT_EQ(length, 4096u);
        Stream s(ctx, FindOutputPair(ctx, 0), 1000);
        FillRamp(s);
        const uint64_t mark = card->output_mark(s.left());
        ASSERT_TRUE(StartDma(ctx));
        if (powerUp) {
            run_frames(length);
            // No DPC for half a buffer: the power-down keeps half a buffer,
            // and the power-up puts a whole lead ahead of it.
            card->drop_block_interrupts(true);
            run_frames(length / 2);
            PADAPTERPOWERMANAGEMENT power = pc::adapter_power_management(instance->Fdo);
            ASSERT_NE(power, nullptr);
            POWER_STATE state;
            state.DeviceState = PowerDeviceD3;
            power->PowerChangeState(state);
            card->drop_block_interrupts(false);
            state.DeviceState = PowerDeviceD0;
            power->PowerChangeState(state);
            ASSERT_TRUE(card->dma_running());
        }
        cfg.DmaNumBlocks = 64;
        ASSERT_EQ(ChangeBlockCount(ctx, &cfg), 1);
        EXPECT_EQ(ctx->PairCounter->BufferLength, 1024u);
        run_frames(3 * 1024);
        stop_dma();
        EXPECT_TRUE(PlaysTheRingFromItsStart(card->output_since(s.left(), mark), 1000, 2 * 1024));
        EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    }
    EXPECT_EQ(m.shutdown(), "");
}

// An output pair that starts on a DMA that already runs (another stream's
// counter): until then the block transfer wrote its silence with nothing
// queued, which is no underrun, and its start's refill plays the ring from
// its first frame.
TEST_F(StartedCard, AnOutputStartingOnARunningDmaCountsNoUnderrun) {
    ASSERT_EQ(ctx->PairCounter->StartStopMode, _Autonom);
    Stream s(ctx, FindOutputPair(ctx, 0), 1000);
    FillRamp(s);
    s.pair->Rate = 44100;  // the card's rate: the underrun check runs
    s.pair->Running = FALSE;
    s.pair->Refill = FALSE;
    const uint64_t mark = card->output_mark(s.left());
    ASSERT_TRUE(StartDma(ctx));
    run_frames(20 * 16);
    EXPECT_NE(__atomic_load_n(&s.pair->QueuedAtNs, __ATOMIC_ACQUIRE), 0u) << "the silence was transferred";
    {
        const KIRQL old = AcquirePairInterlock(ctx);
        s.pair->Running = TRUE;
        s.pair->Refill = TRUE;
        s.pair->FramesToFill = 0;
        ReleasePairInterlock(ctx, old);
    }
    run_frames(3 * 1024);
    stop_dma();
    EXPECT_EQ(s.pair->Underruns, 0u);
    EXPECT_TRUE(PlaysTheRingFromItsStart(card->output_since(s.left(), mark), 1000, 2 * 1024));
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

// StartStopMode _SyncBus sets the counter's synchronous-start bit in the
// card's run register (bit 2), through the shadow; the restore writes it
// again; another mode clears it.
TEST_F(StartedCard, TheCountersSynchronousStartBitReachesTheRunRegister) {
    const auto bit = [&] { return card->reg(0, zx8reg::kRun * 4) & zx8reg::kRunSyncStart; };
    ASSERT_EQ(ctx->PairCounter->StartStopMode, _Autonom);  // the default
    EXPECT_EQ(bit(), 0u);
    TCardConfig block = *ctx->Settings;
    block.CounterCfg[0].StartStopMode = _SyncBus;
    ApplyClockSettings(ctx, &block);
    EXPECT_TRUE(ctx->PairCounter->SyncStart);
    EXPECT_EQ(bit(), zx8reg::kRunSyncStart);
    EXPECT_EQ(RegisterShadow(ctx, zx8reg::kRun) & zx8reg::kRunSyncStart, zx8reg::kRunSyncStart);
    // The DMA's own writes of the register keep it.
    ASSERT_TRUE(StartDma(ctx));
    EXPECT_EQ(bit(), zx8reg::kRunSyncStart);
    stop_dma();
    EXPECT_EQ(bit(), zx8reg::kRunSyncStart);
    card->set_reg(0, zx8reg::kRun * 4, 0);  // lost, as with the power
    EXPECT_EQ(RestoreHardware(ctx), 1);
    EXPECT_EQ(bit(), zx8reg::kRunSyncStart);
    block.CounterCfg[0].StartStopMode = _Synchron;
    ApplyClockSettings(ctx, &block);
    EXPECT_FALSE(ctx->PairCounter->SyncStart);
    EXPECT_EQ(bit(), 0u);
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(StartedCard, PowerDownAndUpRunsTheDmaAgain) {
    Stream s(ctx, FindOutputPair(ctx, 0), 1000);
    FillRamp(s);
    ASSERT_TRUE(StartDma(ctx));
    run_frames(20 * 16);
    PADAPTERPOWERMANAGEMENT power = pc::adapter_power_management(instance->Fdo);
    ASSERT_NE(power, nullptr);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    power->PowerChangeState(state);
    EXPECT_FALSE(card->dma_running());
    EXPECT_EQ(LoadWord(&ctx->DmaStartCount), 1);  // the stream still counts
    // The card lost its registers with the power.
    card->set_reg(0, REG_BLOCK_COUNT * 4, 0);
    card->set_reg(0, REG_DMA_ADDRESS * 4, 0);
    card->set_reg(0, ctx->EnableWordOutBase * 4, 0);
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    EXPECT_TRUE(card->dma_running());
    EXPECT_EQ(card->reg(0, REG_BLOCK_COUNT * 4), 64u);
    EXPECT_EQ(card->reg(0, ctx->EnableWordOutBase * 4) & s.pair->SlotMask, s.pair->SlotMask);
    const LONG dpcs = LoadWord(&ctx->DpcCount);
    const ULONG64 frames = s.frames();
    EXPECT_TRUE(WaitFor([&] { return LoadWord(&ctx->DpcCount) > dpcs + 5 && s.frames() > frames; }));
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(m.shutdown(), "");
}

// Removal, plain or by surprise, while both directions stream: the DPCs
// and the card stop touching the freed buffers (AddressSanitizer would
// see it), and nothing is left over.
TEST(DmaRemoval, RemovalWhileTheDmaRunsLeavesNothingBehind) {
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "removal");
        DriverMachine m;
        CARD_INSTANCE* instance = m.plug_started(0, 0x4780);
        ASSERT_NE(instance, nullptr);
        CARD_CONTEXT* ctx = instance->Context;
        auto card = m.card(0);
        Stream play(ctx, FindOutputPair(ctx, 0), 1000);
        FillRamp(play);
        Stream rec(ctx, FindPair(ctx, PAIR_INPUT, 0), 1000);
        card->set_input_signals({{simcard::Card::InputSignal::sine, 997}});
        ASSERT_TRUE(StartDma(ctx));
        const uint64_t until = card->dma_frames() + 20 * 16;
        ASSERT_TRUE(WaitFor([&] { return card->dma_frames() >= until; }));
        const LONG dpcs = LoadWord(&ctx->DpcCount);
        EXPECT_GT(dpcs, 10);
        EXPECT_EQ(surprise ? m.surprise(0) : m.unplug(0), STATUS_SUCCESS);
        EXPECT_EQ(CardContextCount(), 0u);
        // Nothing moves any more.
        const uint64_t after = card->dma_frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(card->dma_frames(), after);
        EXPECT_EQ(m.shutdown(), "");
    }
}

// The interrupt test's failures, as the start reports them.
TEST(DmaStartFailures, NoBlockInterruptsOrNoReadyEngineFailTheInterruptTest) {
    struct Case {
        const char* name;
        void (*fault)(simcard::Card&);
        ULONG ignore;  // "IgnoreHwErrors"
        LONG test;     // TestInterrupt
        LONG start;    // the start's interrupt step
    } const cases[] = {
        {"no block interrupts", [](simcard::Card& c) { c.drop_block_interrupts(true); }, 0, START_NO_INTERRUPT,
         START_NO_INTERRUPT},
        {"no block interrupts, errors ignored", [](simcard::Card& c) { c.drop_block_interrupts(true); }, 1,
         START_NO_INTERRUPT, START_OK},
        {"never ready", [](simcard::Card& c) { c.hold_dma_not_ready(true); }, 0, START_DMA_NOT_STARTED,
         START_DMA_NOT_STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverMachine m;
        SetCard0(u"IgnoreHwErrors", c.ignore);
        HandStart how;
        how.prepare = c.fault;
        how.interruptResult = c.start;
        CARD_INSTANCE* instance = m.plug_started(0, 0x4780, -1, how);
        ASSERT_NE(instance, nullptr);
        CARD_CONTEXT* ctx = instance->Context;
        EXPECT_EQ(ctx->StartResult, c.start);
        EXPECT_EQ(TestInterrupt(ctx), c.test);
        // Either way nothing stays started or running.
        EXPECT_EQ(LoadWord(&ctx->DmaStartCount), 0);
        EXPECT_EQ(m.card(0)->reg(0, zx8reg::kRun * 4) & zx8reg::kRunRunning, 0u);
        EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);
        EXPECT_EQ(m.shutdown(), "");
    }
}

// The card's error nibble fails the DMA set-up, and so the start, with -35;
// with errors ignored the card starts whole.
TEST(DmaStartFailures, TheErrorNibbleFailsTheSetUpUnlessErrorsAreIgnored) {
    for (ULONG ignore : {0u, 1u}) {
        SCOPED_TRACE(ignore ? "ignored" : "not ignored");
        DriverMachine m;
        SetCard0(u"IgnoreHwErrors", ignore);
        auto card = m.plug_added(0, 0x4780);
        card->set_reg(0, zx8reg::kErrorStatus * 4, 0x4);
        kernel::pnp::start_device(m.pdo(0));
        const CardState s = m.state(0);
        EXPECT_EQ(s.initMinor, ULONG(ignore ? START_OK : START_DMA_SETUP_FAILED));
        EXPECT_EQ(s.initMsg, ignore ? MSG_START_OK : MSG_START_CARD_FAILED);
        EXPECT_EQ(m.node(0).state,
                  ignore ? kernel::pnp::DeviceState::started : kernel::pnp::DeviceState::start_failed);
        EXPECT_EQ(m.shutdown(), "");
    }
}

}  // namespace
