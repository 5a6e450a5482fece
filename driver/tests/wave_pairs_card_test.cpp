// A Windows audio stream's pairs on a started card against the card model:
// a 48 kHz 24-in-32 render stream and a capture stream over several wraps
// of their 60 ms cyclic buffer and across PAUSE and RUN, and a 6-channel
// stream on the multichannel block.
#include <chrono>
#include <thread>

#include "driver_machine.h"
#include "portcls/pc_control.h"
#include "support/wave_card.h"
#include "ports/wave_format.h"
#include "ports/wave_pairs.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;
constexpr ULONG kRate = 48000;

struct DeviceLock {
    DeviceLock() { DeviceMutexLock(TRUE); }
    ~DeviceLock() { DeviceMutexLock(FALSE); }
};

// The client's ramp: a 24-bit value per frame of the cyclic buffer and
// channel, never 0, so silence and data are told apart.
int32_t ClientSample(ULONG frame, ULONG channel) { return int32_t(((frame + 1) << 5) | channel); }

// Frame f of the ramp the cyclic buffer holds, from a sample.
ULONG FrameOf(int32_t sample) { return (ULONG(sample) >> 5) - 1; }

CARD_INSTANCE* StartCard(DriverMachine& m) {
    CARD_INSTANCE* instance = StartWaveCard(m);
    if (instance) {
        EXPECT_EQ(instance->Context->PairCounter->BufferLength, 2048u);
    }
    return instance;
}

// Waits for the card to move frames (a loaded machine may take far longer
// than the audio's duration; only the count matters).
void WaitCardFrames(simcard::Card& card, uint64_t frames) {
    const uint64_t until = card.dma_frames() + frames;
    for (int i = 0; i < 15000 && card.dma_frames() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(card.dma_frames(), until);
}

struct Stream {
    WAVE_PAIRS pairs{};
    std::vector<uint32_t> buffer;  // the cyclic buffer
    ULONG channels;
    WAVE_STATE state = WAVE_STOP;

    Stream(bool capture, ULONG ch) : channels(ch) {
        pairs.Capture = capture;
        pairs.Owner = this;
        buffer.assign(size_t(CyclicBufferBytes(4 * ch, kRate)) / 4, 0);
    }
    ULONG Frames() const { return ULONG(buffer.size() / channels); }
    PAIR_FORMAT Format() const { return PAIR_FORMAT{kFormatTagPcm, channels, 24, 4, kRate, FALSE}; }
    void Hand() { HandBufferToPairs(&pairs, reinterpret_cast<PUCHAR>(buffer.data()), ULONG(buffer.size() * 4), 4); }
    void Go(WAVE_STATE to) {
        DeviceLock g;
        SetStreamState(&pairs, state, to);
        if (to == WAVE_STOP) Hand();
        state = to;
    }
    void Walk(std::initializer_list<WAVE_STATE> states) {
        for (WAVE_STATE s : states) Go(s);
    }
    NTSTATUS Close() {
        DeviceLock g;
        return CloseStreamPairs(&pairs);
    }
    // Opens the stream on a pair: the rate it runs at, 0 when refused.
    ULONG Open(CHANNEL_PAIR* pair) {
        ULONG rate = 0;
        LONG result = 0;
        DeviceLock g;
        const NTSTATUS status = OpenStreamPair(&pairs, pair, Format(), &rate, &result);
        EXPECT_EQ(status, STATUS_SUCCESS) << result;
        return status == STATUS_SUCCESS ? rate : 0;
    }
    // The cyclic buffer holds the client's ramp, 24 bits in 32.
    void FillRamp() {
        for (ULONG f = 0; f < Frames(); ++f)
            for (ULONG ch = 0; ch < channels; ++ch) buffer[channels * f + ch] = uint32_t(ClientSample(f, ch)) << 8;
    }
};

// The samples of an output channel since a mark: every sample is silence
// or the ramp's next frame (wrapping at the cyclic buffer's end), across
// any stretch of silence. Returns the data frames seen.
size_t ExpectContinuousRamp(const std::vector<int32_t>& out, ULONG channel, ULONG ringFrames) {
    size_t data = 0;
    bool have = false;
    ULONG last = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 0) continue;
        EXPECT_EQ(ULONG(out[i]) & 31, channel) << "sample " << i;
        const ULONG f = FrameOf(out[i]);
        if (have && f != (last + 1) % ringFrames) {
            ADD_FAILURE() << "sample " << i << ": frame " << f << " after " << last;
            return data;
        }
        have = true;
        last = f;
        ++data;
    }
    return data;
}

TEST(WavePairsCard, RenderPlaysTheRampAcrossWrapsAndPause) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    CHANNEL_PAIR* pair = FindOutputPair(c, 1);
    auto card = m.card(0);
    // A machine too loaded to run the DPC within a card buffer underruns
    // (the card replays what it played before, which no driver can
    // prevent); the driver counts it, and such a run is repeated.
    for (int attempt = 0;; ++attempt) {
        const ULONG underruns = pair->Underruns;
        Stream s(false, 2);
        ASSERT_EQ(s.Open(pair), kRate);
        s.FillRamp();
        s.Hand();
        const uint64_t mark = card->output_mark(2);
        const uint64_t markRight = card->output_mark(3);
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        // Positions only move forward (modulo the buffer) while running.
        ULONG last = StreamPosition(&s.pairs);
        ULONGLONG moved = 0;
        for (int i = 0; i < 10000 && moved < 3ull * s.buffer.size() * 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const ULONG now = StreamPosition(&s.pairs);
            ASSERT_EQ(now % 8, 0u) << "whole frames";
            moved += (now + s.buffer.size() * 4 - last) % (s.buffer.size() * 4);
            last = now;
        }
        EXPECT_GE(moved, 3ull * s.buffer.size() * 4) << "three wraps";
        s.Go(WAVE_PAUSE);
        // Not a whole number of card buffers: the hardware resumes
        // elsewhere in its buffer than it stopped.
        WaitCardFrames(*card, 2 * c->PairCounter->BufferLength + c->PairCounter->BufferLength / 3);
        s.Go(WAVE_RUN);
        WaitCardFrames(*card, 2 * s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        EXPECT_FALSE(pair->Open);
        EXPECT_EQ(c->InUseCount, 0);
        if (pair->Underruns != underruns) {
            if (attempt == 3) GTEST_SKIP() << "every run underran: the machine is too loaded";
            continue;
        }
        const std::vector<int32_t> out = card->output_since(2, mark);
        // The pause stops the counter, which disables the output with
        // frames of the card buffer queued: the resume plays them first,
        // so the ramp goes on sample for sample, nothing skipped or
        // repeated.
        const size_t data = ExpectContinuousRamp(out, 0, s.Frames());
        EXPECT_GE(data, 3u * s.Frames() + s.Frames() / 2) << "three wraps, then more after the pause";
        EXPECT_GE(ExpectContinuousRamp(card->output_since(3, markRight), 1, s.Frames()), data);
        // The pause shows as silence between two stretches of the ramp.
        size_t firstData = 0;
        while (firstData < out.size() && out[firstData] == 0) ++firstData;
        size_t gap = 0;
        for (size_t i = firstData; i < out.size() && out[i]; ++i) gap = i;
        ASSERT_LT(gap + 1, out.size());
        EXPECT_EQ(out[gap + 1], 0) << "paused";
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// The DPC held off for more than a card buffer (no block interrupts): the
// card plays its buffer out and on into it again, the late transfer counts
// an underrun, the card plays that buffer out once more, and the stream
// goes on from its next frame after a lead of silence.
TEST(WavePairsCard, AnUnderrunIsCountedAndTheRampGoesOnFromItsNextFrame) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    CHANNEL_PAIR* pair = FindOutputPair(c, 1);
    auto card = m.card(0);
    for (int attempt = 0;; ++attempt) {
        Stream s(false, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.FillRamp();
        s.Hand();
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        WaitCardFrames(*card, s.Frames());
        const ULONG underruns = pair->Underruns;
        card->drop_block_interrupts(true);
        WaitCardFrames(*card, c->PairCounter->BufferLength + c->PairCounter->BufferLength / 2);
        const ULONG atResume = StreamPosition(&s.pairs) / 8;  // the next frame the stream gives
        const uint64_t mark = card->output_mark(2);
        card->drop_block_interrupts(false);
        WaitCardFrames(*card, s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        EXPECT_GE(pair->Underruns, underruns + 1);
        if (pair->Underruns != underruns + 1) {
            // The loaded machine underran once more on its own.
            if (attempt == 3) GTEST_SKIP() << "every run underran again: the machine is too loaded";
            continue;
        }
        // From the mark: the stale frames the card replayed until the
        // late transfer, then the lead's silence, then the ramp from
        // atResume on.
        const std::vector<int32_t> out = card->output_since(2, mark);
        size_t i = 0;
        while (i < out.size() && out[i] != 0) ++i;  // the replay
        const size_t replayed = i;
        while (i < out.size() && out[i] == 0) ++i;  // the lead
        ASSERT_LT(i, out.size());
        // The replay runs to the end of the card's buffer (its queue's last
        // frame), not cut off where the late transfer came.
        if (replayed) {
            EXPECT_EQ((FrameOf(out[replayed - 1]) + 1) % s.Frames(), atResume % s.Frames());
        }
        EXPECT_EQ(FrameOf(out[i]), atResume);
        EXPECT_GE(ExpectContinuousRamp(std::vector<int32_t>(out.begin() + std::ptrdiff_t(i), out.end()), 0, s.Frames()),
                  size_t(s.Frames() / 2));
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// D3 and back to D0 while a render stream runs: the DMA starts again and
// the ramp plays on from the first frame the card had not played.
TEST(WavePairsCard, RenderPlaysOnAfterAPowerDownAndUp) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    CHANNEL_PAIR* pair = FindOutputPair(c, 1);
    auto card = m.card(0);
    PADAPTERPOWERMANAGEMENT power = pc::adapter_power_management(instance->Fdo);
    ASSERT_NE(power, nullptr);
    for (int attempt = 0;; ++attempt) {
        const ULONG underruns = pair->Underruns;
        Stream s(false, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.FillRamp();
        s.Hand();
        const uint64_t mark = card->output_mark(2);
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        WaitCardFrames(*card, s.Frames());
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        power->PowerChangeState(state);
        const std::vector<int32_t> before = card->output_since(2, mark);
        state.DeviceState = PowerDeviceD0;
        power->PowerChangeState(state);
        EXPECT_TRUE(card->dma_running());
        WaitCardFrames(*card, 2 * s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        EXPECT_EQ(c->InUseCount, 0);
        if (pair->Underruns != underruns) {
            if (attempt == 3) GTEST_SKIP() << "every run underran: the machine is too loaded";
            continue;
        }
        const std::vector<int32_t> out = card->output_since(2, mark);
        const size_t heard = ExpectContinuousRamp(before, 0, s.Frames());
        EXPECT_GT(heard, 0u);
        // More of the ramp after the power-up, in order from where it stopped.
        EXPECT_GE(ExpectContinuousRamp(out, 0, s.Frames()), heard + s.Frames());
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

TEST(WavePairsCard, CaptureDeliversTheInputRampWithoutGapAcrossWrapsAndPause) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    card->set_input_signal(2, {simcard::Card::InputSignal::ramp});
    card->set_input_signal(3, {simcard::Card::InputSignal::ramp});
    CHANNEL_PAIR* pair = FindPair(c, PAIR_INPUT, 1);
    // A client the loaded machine holds off for a whole cyclic buffer
    // loses what the card overwrote (its own overrun, not the driver's);
    // such a run is repeated.
    for (int attempt = 0;; ++attempt) {
        Stream s(true, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.Hand();
        // The test reads the cyclic buffer behind the position, as a client.
        std::vector<int32_t> got[2];
        ULONG read = 0;
        ULONGLONG counted = pair->FrameCount;
        bool overran = false;
        auto drain = [&] {
            const ULONGLONG count = pair->FrameCount;
            if (count - counted + 16 >= s.Frames()) overran = true;
            counted = count;
            const ULONG at = StreamPosition(&s.pairs) / 8;
            for (; read != at; read = (read + 1) % s.Frames())
                for (ULONG ch = 0; ch < 2; ++ch) got[ch].push_back(int32_t(s.buffer[2 * read + ch]) >> 8);
        };
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        for (int i = 0; i < 3000 && got[0].size() < 3 * s.Frames(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            drain();
        }
        s.Go(WAVE_PAUSE);
        drain();
        const size_t beforePause = got[0].size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drain();
        EXPECT_EQ(got[0].size(), beforePause) << "nothing recorded while paused";
        s.Go(WAVE_RUN);
        for (int i = 0; i < 3000 && got[0].size() < beforePause + s.Frames(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            drain();
        }
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        if (overran) {
            EXPECT_EQ(s.Close(), STATUS_SUCCESS);
            if (attempt == 3) GTEST_SKIP() << "the client overran in every run: the machine is too loaded";
            continue;
        }
        ASSERT_GE(got[0].size(), beforePause + s.Frames());
        // The ramp tells the card frame each sample was taken at: consecutive
        // inside each run.
        auto frameOf = [](int32_t sample, unsigned input) {
            return ((static_cast<uint32_t>(sample) & 0xFFFFFF) / 256 - input * 4096) & 0xFFFF;
        };
        for (ULONG ch = 0; ch < 2; ++ch)
            for (size_t i = 1; i < got[ch].size(); ++i) {
                if (i == beforePause) continue;  // the pause
                ASSERT_EQ(frameOf(got[ch][i], 2 + ch), (frameOf(got[ch][i - 1], 2 + ch) + 1) & 0xFFFF)
                    << "channel " << ch << " frame " << i;
            }
        for (size_t i = 0; i < got[0].size(); ++i)
            ASSERT_EQ(frameOf(got[0][i], 2), frameOf(got[1][i], 3)) << "both channels of one frame, frame " << i;
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

TEST(WavePairsCard, SixChannelsReachThreePairsOfTheMultichannelBlockInOneFrame) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    FUNCTION_BLOCK* mc = c->Blocks[BLOCK_MULTICHANNEL];
    ASSERT_TRUE(mc);
    ASSERT_EQ(mc->NumOutputPairs, 8u);
    const ULONG firstChannel = mc->OutputPairs[0]->FirstChannel;
    Stream s(false, 6);
    ULONG rate = 0;
    LONG result = 0;
    {
        // A pair of the block held by a stereo stream: the open fails whole.
        Stream stereo(false, 2);
        DeviceLock g;
        ASSERT_EQ(OpenStreamPair(&stereo.pairs, mc->OutputPairs[2], stereo.Format(), &rate, &result), STATUS_SUCCESS);
        EXPECT_EQ(OpenMultichannelPairs(&s.pairs, mc, s.Format(), &rate, &result), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s.pairs.Count, 0u);
        EXPECT_FALSE(mc->OutputPairs[0]->Open || mc->OutputPairs[1]->Open) << "nothing left open";
        EXPECT_TRUE(mc->OutputPairs[2]->Open) << "the stereo stream keeps its pair";
        EXPECT_EQ(CloseStreamPairs(&stereo.pairs), STATUS_SUCCESS);
        Stream nine(false, 17);
        EXPECT_EQ(OpenMultichannelPairs(&nine.pairs, mc, nine.Format(), &rate, &result), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(OpenMultichannelPairs(&s.pairs, mc, s.Format(), &rate, &result), STATUS_SUCCESS) << result;
    }
    EXPECT_EQ(s.pairs.Count, 3u);
    for (ULONG f = 0; f < s.Frames(); ++f)
        for (ULONG ch = 0; ch < 6; ++ch) s.buffer[6 * f + ch] = uint32_t(ClientSample(f, ch)) << 8;
    s.Hand();
    uint64_t marks[8];
    // A run the loaded machine underran is repeated.
    for (int attempt = 0;; ++attempt) {
        const ULONG underruns = mc->OutputPairs[0]->Underruns;
        for (ULONG ch = 0; ch < 8; ++ch) marks[ch] = card->output_mark(firstChannel + ch);
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        WaitCardFrames(*card, 3 * s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        if (mc->OutputPairs[0]->Underruns == underruns) break;
        if (attempt == 3) {
            EXPECT_EQ(s.Close(), STATUS_SUCCESS);
            GTEST_SKIP() << "every run underran: the machine is too loaded";
        }
    }
    std::vector<int32_t> out[8];
    for (ULONG ch = 0; ch < 8; ++ch) out[ch] = card->output_since(firstChannel + ch, marks[ch]);
    const size_t n = out[0].size();
    for (ULONG ch = 1; ch < 8; ++ch) ASSERT_EQ(out[ch].size(), n);
    EXPECT_GE(ExpectContinuousRamp(out[0], 0, s.Frames()), 2u * s.Frames());
    for (size_t i = 0; i < n; ++i) {
        for (ULONG ch = 1; ch < 6; ++ch) {
            const int32_t want = out[0][i] ? int32_t(out[0][i] | ch) : 0;
            ASSERT_EQ(out[ch][i], want) << "channel " << ch << " frame " << i;
        }
        ASSERT_EQ(out[6][i], 0) << "pair 3 untouched";
        ASSERT_EQ(out[7][i], 0) << "pair 3 untouched";
    }
    EXPECT_EQ(s.Close(), STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; ++i) EXPECT_FALSE(mc->OutputPairs[i]->Open);
    EXPECT_EQ(c->InUseCount, 0);
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace

