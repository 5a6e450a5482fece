// A Windows audio stream's pairs on a started card against the card model:
// a 48 kHz 24-in-32 render stream and a capture stream over several wraps
// of their 60 ms cyclic buffer and across PAUSE and RUN, and a 6-channel
// stream on the multichannel block.
#include <atomic>
#include <chrono>
#include <thread>

#include "dma/dma.h"
#include "driver_machine.h"
#include "portcls/pc_control.h"
#include "support/wave_card.h"
#include "ports/wave_format.h"
#include "ports/wave_pairs.h"

namespace {

[[maybe_unused]] constexpr uint16_t kZx8 = 0x4780;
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

// A started card, and the output pair most cases stream on.
class WavePairsCard : public ::testing::Test {
protected:
    void SetUp() override {
        instance = StartCard(m);
        ASSERT_TRUE(instance);
        c = instance->Context;
        card = m.card(0);
        pair = FindOutputPair(c, 1);
    }
    // No more block interrupts, so no DPC, once one under way has ended.
    void HoldDpcs() {
        card->drop_block_interrupts(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The second input pair, its inputs (2 and 3) hearing the card's ramp.
    CHANNEL_PAIR* RampedInput() {
        card->set_input_signal(2, {simcard::Card::InputSignal::ramp});
        card->set_input_signal(3, {simcard::Card::InputSignal::ramp});
        return FindPair(c, PAIR_INPUT, 1);
    }

    // The card's count of blocks that replayed a pass-old block, per
    // output pair of its slots.
    std::vector<uint64_t> Replayed() const {
        auto r = card->replayed_blocks();
        r.resize(32, 0);
        return r;
    }

    DriverMachine m;
    CARD_INSTANCE* instance = nullptr;
    CARD_CONTEXT* c = nullptr;
    std::shared_ptr<simcard::Card> card;
    CHANNEL_PAIR* pair = nullptr;
};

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
    // Opens a render stream of the ramp on the pair and runs it: the mark
    // of the pair's first output from before the run.
    uint64_t RunRamp(CHANNEL_PAIR* pair, simcard::Card& card) {
        EXPECT_EQ(Open(pair), kRate);
        FillRamp();
        Hand();
        const uint64_t mark = card.output_mark(pair->FirstChannel);
        Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        return mark;
    }
};

// A client reading a stereo capture stream's cyclic buffer behind its
// position: both channels of every frame it read, and whether the loaded
// machine held it off so long that the card overwrote what it had not read
// (its own overrun, not the driver's; such a run is repeated).
struct CaptureReader {
    Stream& s;
    CHANNEL_PAIR* pair;
    std::vector<int32_t> got[2];
    ULONG read = 0;
    ULONGLONG counted;
    bool overran = false;

    CaptureReader(Stream& stream, CHANNEL_PAIR* p) : s(stream), pair(p), counted(p->FrameCount) {}
    void drain() {
        const ULONGLONG count = pair->FrameCount;
        if (count - counted + 16 >= s.Frames()) overran = true;
        counted = count;
        const ULONG at = StreamPosition(&s.pairs) / 8;
        for (; read != at; read = (read + 1) % s.Frames())
            for (ULONG ch = 0; ch < 2; ++ch) got[ch].push_back(int32_t(s.buffer[2 * read + ch]) >> 8);
    }
    // Reads until it holds that many frames (6 s at most).
    void drain_until(size_t frames) {
        for (int i = 0; i < 3000 && got[0].size() < frames; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            drain();
        }
    }
};

// The card frame an input's ramp sample was taken at.
ULONG InputRampFrame(int32_t sample, unsigned input) {
    return ((static_cast<uint32_t>(sample) & 0xFFFFFF) / 256 - input * 4096) & 0xFFFF;
}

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

// What the card played after an underrun, from a mark taken before the
// late transfer: a replay of what it had queued, running on to the queue's
// last frame (not cut off where the late transfer came), then the lead's
// silence, then the stream's ramp from its next frame on. The replay may be
// empty only where allowed.
void ExpectReplayLeadThenRamp(const std::vector<int32_t>& out, ULONG next, ULONG ringFrames, bool mayBeEmpty) {
    size_t i = 0;
    while (i < out.size() && out[i] != 0) ++i;
    const size_t replayed = i;
    while (i < out.size() && out[i] == 0) ++i;
    ASSERT_TRUE(mayBeEmpty || replayed > 0) << "the card played on until the late transfer";
    ASSERT_LT(i, out.size());
    if (replayed) {
        EXPECT_EQ(ExpectContinuousRamp(std::vector<int32_t>(out.begin(), out.begin() + std::ptrdiff_t(replayed)), 0,
                                       ringFrames),
                  replayed);
        EXPECT_EQ((FrameOf(out[replayed - 1]) + 1) % ringFrames, next % ringFrames)
            << "the replay runs to the queue's last frame";
    }
    EXPECT_EQ(FrameOf(out[i]), next);
    EXPECT_GE(ExpectContinuousRamp(std::vector<int32_t>(out.begin() + std::ptrdiff_t(i), out.end()), 0, ringFrames),
              size_t(ringFrames / 2));
}

TEST_F(WavePairsCard, RenderPlaysTheRampAcrossWrapsAndPause) {
    // A machine too loaded to run the DPC within a card buffer underruns
    // (the card replays what it played before, which no driver can
    // prevent); the driver counts it, and such a run is repeated.
    for (int attempt = 0;; ++attempt) {
        const ULONG underruns = pair->Underruns;
        const auto replayed = Replayed();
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
        EXPECT_EQ(Replayed(), replayed) << "a stream the driver kept refilled replays nothing on the card";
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

// A pause stops the counter, and the card plays on until the enable words
// clear a little later: past the stream's queue its buffer holds silence,
// not what it played a buffer before (which a late clear, or a DPC late
// before the pause, would have it play again). The DPC is held off before
// the pause so that a quarter of the buffer is left queued.
TEST_F(WavePairsCard, APauseLeavesSilenceBeyondTheKeptFrames) {
    const ULONG length = c->PairCounter->BufferLength;
    for (int attempt = 0;; ++attempt) {
        Stream s(false, 2);
        ASSERT_EQ(s.Open(pair), kRate);
        s.FillRamp();
        s.Hand();
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        WaitCardFrames(*card, 2 * length);  // every frame of the card buffer played
        HoldDpcs();
        const ULONG queued = pair->QueueLead + pair->QueuedFrames;
        const ULONG played = (length + card->reg(0, REG_HW_POSITION * 4) % length - pair->QueuedAt % length) % length;
        if (queued > played + length / 4) WaitCardFrames(*card, queued - played - length / 4);
        s.Go(WAVE_PAUSE);
        card->drop_block_interrupts(false);
        const bool kept = pair->QueueKept && pair->QueuedFrames > 0;
        const ULONG end = (pair->QueuedAt + pair->QueueLead + pair->QueuedFrames) % length;
        const volatile ULONG* words = pair->BufferStart;
        ULONG silent = 0;
        while (silent < length / 2 && words[(end + silent) % length] == 0 && words[length + (end + silent) % length] == 0)
            ++silent;
        s.Walk({WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        if (!kept) {  // the card played all it had before the pause: the machine is loaded
            if (attempt == 3) GTEST_SKIP() << "no run kept frames at its pause: the machine is too loaded";
            continue;
        }
        EXPECT_EQ(silent, length / 2) << "the card buffer past the kept frames is silence";
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// The DPC held off until the card played past everything queued (and on
// into what it played a buffer before), then a pause: its position, taken
// modulo the buffer, would count most of the buffer as kept; nothing of
// the queue is left, the pause counts the underrun, and the resume goes
// on from the stream's next frame with nothing played again.
TEST_F(WavePairsCard, APauseAfterTheCardRanPastItsQueueKeepsNothing) {
    const ULONG length = c->PairCounter->BufferLength;
    Stream s(false, 2);
    ASSERT_EQ(s.Open(pair), kRate);
    s.FillRamp();
    s.Hand();
    s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
    WaitCardFrames(*card, length);
    HoldDpcs();
    const ULONG underruns = pair->Underruns;
    WaitCardFrames(*card, pair->QueueLead + pair->QueuedFrames + length / 8);
    s.Go(WAVE_PAUSE);
    card->drop_block_interrupts(false);
    EXPECT_FALSE(pair->QueueKept) << pair->QueuedFrames << " frames kept";
    EXPECT_GT(pair->Underruns, underruns) << "the card ran past its queue";
    const ULONG next = StreamPosition(&s.pairs) / 8;  // the stream's next frame
    const uint64_t mark = card->output_mark(2);
    s.Go(WAVE_RUN);
    WaitCardFrames(*card, 2 * length);
    s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
    EXPECT_EQ(s.Close(), STATUS_SUCCESS);
    const std::vector<int32_t> out = card->output_since(2, mark);
    size_t first = 0;
    while (first < out.size() && out[first] == 0) ++first;
    ASSERT_LT(first, out.size()) << "the stream played on";
    EXPECT_EQ(FrameOf(out[first]), next) << "the resume plays nothing again";
    EXPECT_GE(ExpectContinuousRamp(out, 0, s.Frames()), size_t(length));
    EXPECT_EQ(m.shutdown(), "");
}

// The pause's thread held right after its write of the enable words,
// while the card plays on: a block the card finished between the
// driver's two looks at its position may have played before the clear or
// after it (silent). The driver counts it played, never twice, and counts
// the underrun; every frame queued after it plays on at the resume.
TEST_F(WavePairsCard, BlocksPlayedWhileThePauseClearsTheEnablesCountAsAnUnderrun) {
    std::atomic<bool> armed{false};
    std::atomic<uint64_t> held{0};
    const ULONG word = pair->EnableWord;
    const ULONG mask = pair->SlotMask;
    simcard::Card* model = card.get();
    struct Unobserved {
        simcard::Card& card;
        ~Unobserved() { card.set_write_observer(nullptr); }
    } unobserved{*card};
    card->set_write_observer([&, model](const simcard::RegisterWrite& w) {
        if (w.window != 0 || w.offset != word * 4 || (w.value & mask) || !armed.exchange(false)) return;
        // At most 50 ms: a DPC waiting for the interlock word the writer
        // holds may keep the card's next block back (the run is repeated).
        const uint64_t from = model->dma_frames();
        for (int i = 0; i < 50 && model->dma_frames() < from + 16; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = model->dma_frames() - from;
    });
    for (int attempt = 0;; ++attempt) {
        const ULONG underruns = pair->Underruns;
        Stream s(false, 2);
        const uint64_t mark = s.RunRamp(pair, *card);
        WaitCardFrames(*card, s.Frames());
        const ULONG beforePause = pair->Underruns;
        held = 0;
        armed = true;
        s.Go(WAVE_PAUSE);
        armed = false;
        const ULONG atPause = pair->Underruns;
        s.Go(WAVE_RUN);
        WaitCardFrames(*card, s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        // The loaded machine underran on its own, or the card held its
        // block back.
        if (held == 0 || beforePause != underruns || pair->Underruns != atPause) {
            if (attempt == 3) GTEST_SKIP() << "no run held a block at its pause alone: the machine is too loaded";
            continue;
        }
        EXPECT_EQ(atPause, beforePause + 1) << "the blocks of the held clear count as an underrun";
        // The ramp, silence, the ramp again: from its next frame on, or past
        // the frames of the held blocks at most.
        const std::vector<int32_t> out = card->output_since(2, mark);
        size_t i = 0;
        while (i < out.size() && out[i] == 0) ++i;
        const size_t first = i;
        while (i < out.size() && out[i] != 0) ++i;
        ASSERT_LT(i, out.size());
        EXPECT_EQ(ExpectContinuousRamp(std::vector<int32_t>(out.begin() + std::ptrdiff_t(first), out.begin() + std::ptrdiff_t(i)), 0,
                                       s.Frames()),
                  i - first);
        const ULONG last = FrameOf(out[i - 1]);
        while (i < out.size() && out[i] == 0) ++i;
        ASSERT_LT(i, out.size()) << "the stream played on after the resume";
        const ULONG skipped = (FrameOf(out[i]) + s.Frames() - (last + 1) % s.Frames()) % s.Frames();
        EXPECT_LE(skipped, held + 16) << "lost: the held blocks' frames at most";
        EXPECT_GE(ExpectContinuousRamp(std::vector<int32_t>(out.begin() + std::ptrdiff_t(i), out.end()), 0, s.Frames()),
                  size_t(s.Frames() / 2));
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// The card buffer shrinks to a quarter while a render stream is paused
// with frames of the old buffer kept for its resume (more than the new
// buffer holds): they go with the old buffer, the stream's host ring goes
// back by them, and the resume plays them from there: the ramp goes on
// sample for sample across the pause.
TEST_F(WavePairsCard, ABlockCountChangeWhilePausedLosesNoKeptFrame) {
    const TPciCfg original = c->Settings->PciCfg;
    for (int attempt = 0;; ++attempt) {
        ASSERT_EQ(ChangeBlockCount(c, &original), 1);
        const ULONG underruns = pair->Underruns;
        Stream s(false, 2);
        const uint64_t mark = s.RunRamp(pair, *card);
        WaitCardFrames(*card, s.Frames() + c->PairCounter->BufferLength / 3);
        s.Go(WAVE_PAUSE);
        const bool kept = pair->QueueKept && pair->QueuedFrames > original.DmaNumBlocks * 16 / 4;
        TPciCfg smaller = original;
        smaller.DmaNumBlocks = original.DmaNumBlocks / 4;
        ASSERT_EQ(ChangeBlockCount(c, &smaller), 1);
        ASSERT_EQ(c->PairCounter->BufferLength, smaller.DmaNumBlocks * 16);
        s.Go(WAVE_RUN);
        WaitCardFrames(*card, 2 * s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        if (pair->Underruns != underruns || !kept) {
            if (attempt == 3) GTEST_SKIP() << "every run underran or kept too little: the machine is too loaded";
            continue;
        }
        const size_t data = ExpectContinuousRamp(card->output_since(2, mark), 0, s.Frames());
        EXPECT_GE(data, 2u * s.Frames()) << "the ramp plays on after the resume";
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// The DPC held off for more than a card buffer (no block interrupts): the
// card plays its buffer out and on into it again, the late transfer counts
// an underrun, the card plays that buffer out once more, and the stream
// goes on from its next frame after a lead of silence. Told by the time
// since the last transfer: after two buffers and a few blocks the position
// in the buffer says only the few blocks went by.
TEST_F(WavePairsCard, AnUnderrunIsCountedAndTheRampGoesOnFromItsNextFrame) {
    const ULONG length = c->PairCounter->BufferLength;
    for (const ULONG starved : {length + length / 2, 2 * length + 3 * 16}) {
        SCOPED_TRACE(::testing::Message() << "starved for " << starved << " frames");
        for (int attempt = 0;; ++attempt) {
            Stream s(false, 2);
            ASSERT_NE(s.Open(pair), 0u);
            s.FillRamp();
            s.Hand();
            s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
            WaitCardFrames(*card, s.Frames());
            const ULONG underruns = pair->Underruns;
            const auto replayed = Replayed();
            card->drop_block_interrupts(true);
            WaitCardFrames(*card, starved);
            const ULONG atResume = StreamPosition(&s.pairs) / 8;  // the next frame the stream gives
            const uint64_t mark = card->output_mark(2);
            card->drop_block_interrupts(false);
            WaitCardFrames(*card, length + s.Frames());  // the buffer played out once more, then the ramp
            s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
            EXPECT_EQ(s.Close(), STATUS_SUCCESS);
            EXPECT_GE(pair->Underruns, underruns + 1);
            if (pair->Underruns != underruns + 1) {
                // The loaded machine underran once more on its own.
                if (attempt == 3) GTEST_SKIP() << "every run underran again: the machine is too loaded";
                continue;
            }
            // From the mark: the stale frames the card replayed until the
            // late transfer, then the lead's silence, then the ramp.
            ExpectReplayLeadThenRamp(card->output_since(2, mark), atResume, s.Frames(), true);
            // The card counts them on the stream's pair (output slots 2
            // and 3) alone: at least the blocks it played past its queue
            // of one buffer.
            auto now = Replayed();
            EXPECT_GE(now[1] - replayed[1], (starved - length) / 16 - 1);
            now[1] = replayed[1];
            EXPECT_EQ(now, replayed);
            break;
        }
    }
    EXPECT_EQ(m.shutdown(), "");
}

// A render stream paused and resumed while a capture stream keeps the
// counter running: its next transfer is a refill. The DPC held off from
// before the pause until 1.5 card buffers after the resume: that refill
// counts the underrun, the card plays its buffer out to the end of the
// queue once more, then the lead of silence, then the stream's next frame.
TEST_F(WavePairsCard, AnUnderrunWhileAResumeRefillIsPendingPlaysTheBufferOutFirst) {
    const ULONG length = c->PairCounter->BufferLength;
    for (int attempt = 0;; ++attempt) {
        Stream capture(true, 2);
        ASSERT_NE(capture.Open(FindPair(c, PAIR_INPUT, 1)), 0u);
        capture.Hand();
        capture.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        Stream s(false, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.FillRamp();
        s.Hand();
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        WaitCardFrames(*card, s.Frames());
        const ULONG underruns = pair->Underruns;
        HoldDpcs();
        s.Go(WAVE_PAUSE);
        s.Go(WAVE_RUN);
        ASSERT_TRUE(c->PairCounter->Running) << "the capture stream holds the counter";
        ASSERT_TRUE(pair->Refill) << "no DPC ran since the resume";
        WaitCardFrames(*card, length + length / 2);
        const ULONG atResume = StreamPosition(&s.pairs) / 8;  // the next frame the stream gives
        const uint64_t mark = card->output_mark(2);
        card->drop_block_interrupts(false);
        WaitCardFrames(*card, s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        capture.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        EXPECT_EQ(capture.Close(), STATUS_SUCCESS);
        EXPECT_GE(pair->Underruns, underruns + 1);
        if (pair->Underruns != underruns + 1) {
            if (attempt == 3) GTEST_SKIP() << "every run underran again: the machine is too loaded";
            continue;
        }
        // From the mark: the queued frames the card replays to the end of
        // its queue, the lead's silence, then the ramp from atResume on.
        ExpectReplayLeadThenRamp(card->output_since(2, mark), atResume, s.Frames(), false);
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// D3 and back to D0 while a render stream runs: the DMA starts again and
// the ramp plays on from the first frame the card had not played.
TEST_F(WavePairsCard, RenderPlaysOnAfterAPowerDownAndUp) {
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

// D3 and back to D0 while a capture stream runs: the engine restarts at
// its buffer's start, and the stream reads on through what it had not read
// before the power-down into what the card records after it. The card's
// ramp counts only the frames its DMA moved, so the stream's ramp shows
// no seam at all: nothing lost, nothing read twice, the position still.
TEST_F(WavePairsCard, CaptureReadsOnAfterAPowerDownAndUp) {
    pair = RampedInput();
    PADAPTERPOWERMANAGEMENT power = pc::adapter_power_management(instance->Fdo);
    ASSERT_NE(power, nullptr);
    for (int attempt = 0;; ++attempt) {
        Stream s(true, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.Hand();
        CaptureReader r(s, pair);
        auto& got = r.got;
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        r.drain_until(s.Frames());
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        power->PowerChangeState(state);
        r.drain();
        const size_t beforeDown = got[0].size();
        const ULONG atDown = StreamPosition(&s.pairs);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(StreamPosition(&s.pairs), atDown) << "nothing recorded while powered down";
        state.DeviceState = PowerDeviceD0;
        power->PowerChangeState(state);
        EXPECT_TRUE(card->dma_running());
        r.drain_until(beforeDown + 2 * s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        if (r.overran) {
            if (attempt == 3) GTEST_SKIP() << "the client overran in every run: the machine is too loaded";
            continue;
        }
        ASSERT_GT(beforeDown, 0u);
        ASSERT_GE(got[0].size(), beforeDown + 2 * s.Frames());
        for (ULONG ch = 0; ch < 2; ++ch)
            for (size_t i = 1; i < got[ch].size(); ++i)
                ASSERT_EQ(InputRampFrame(got[ch][i], 2 + ch), (InputRampFrame(got[ch][i - 1], 2 + ch) + 1) & 0xFFFF)
                    << "channel " << ch << " frame " << i << (i < beforeDown ? " before" : " after") << " the power-down";
        for (size_t i = 0; i < got[0].size(); ++i)
            ASSERT_EQ(InputRampFrame(got[0][i], 2), InputRampFrame(got[1][i], 3))
                << "both channels of one frame, frame " << i;
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

// Two render streams on one counter in the synchronous mode: a pause or
// stop of either stops the counter (pausing both), a run of either starts
// it again. Every stream still running on the counter gets its slots back
// at the restart and plays its kept frames first; a stream its owner
// paused stays paused until its own run. Each ramp goes on sample for
// sample (silence only while the counter stood).
TEST_F(WavePairsCard, SynchronousStreamsPlayOnAcrossTheOthersPauseOrStop) {
    c->PairCounter->StartStopMode = _Synchron;
    CHANNEL_PAIR* pa = FindOutputPair(c, 0);
    CHANNEL_PAIR* pb = FindOutputPair(c, 1);
    const ULONG length = c->PairCounter->BufferLength;
    struct Case {
        const char* name;
        bool bStartsAnew;  // b's ramp starts again from its first frame
        void (*steps)(Stream& a, Stream& b, simcard::Card& card, ULONG length);
    };
    const Case cases[] = {
        {"b pauses and runs again", false,
         [](Stream&, Stream& b, simcard::Card& card, ULONG length) {
             b.Go(WAVE_PAUSE);
             WaitCardFrames(card, length + length / 3);
             b.Go(WAVE_RUN);
         }},
        {"b stops and starts again", true,
         [](Stream&, Stream& b, simcard::Card& card, ULONG length) {
             b.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
             WaitCardFrames(card, length + length / 3);
             b.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
         }},
        {"both pause, a runs first", false,
         [](Stream& a, Stream& b, simcard::Card& card, ULONG length) {
             b.Go(WAVE_PAUSE);
             a.Go(WAVE_PAUSE);
             WaitCardFrames(card, length / 3);
             a.Go(WAVE_RUN);
             WaitCardFrames(card, length + length / 3);
             b.Go(WAVE_RUN);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (int attempt = 0;; ++attempt) {
            const ULONG underruns = pa->Underruns + pb->Underruns;
            Stream a(false, 2), b(false, 2);
            ASSERT_EQ(a.Open(pa), kRate);
            ASSERT_EQ(b.Open(pb), kRate);
            a.FillRamp();
            b.FillRamp();
            a.Hand();
            b.Hand();
            const uint64_t markA = card->output_mark(pa->FirstChannel);
            uint64_t markB = card->output_mark(pb->FirstChannel);
            a.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
            b.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
            WaitCardFrames(*card, a.Frames());
            if (k.bStartsAnew) markB = card->output_mark(pb->FirstChannel);
            k.steps(a, b, *card, length);
            const uint64_t lateA = card->output_mark(pa->FirstChannel);
            const uint64_t lateB = card->output_mark(pb->FirstChannel);
            WaitCardFrames(*card, 2 * a.Frames());
            a.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
            b.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
            EXPECT_EQ(a.Close(), STATUS_SUCCESS);
            EXPECT_EQ(b.Close(), STATUS_SUCCESS);
            if (pa->Underruns + pb->Underruns != underruns) {
                if (attempt == 3) GTEST_SKIP() << "every run underran: the machine is too loaded";
                continue;
            }
            const std::vector<int32_t> outA = card->output_since(pa->FirstChannel, markA);
            std::vector<int32_t> outB = card->output_since(pb->FirstChannel, markB);
            if (k.bStartsAnew) {
                // From b's stop on: what it played before, silence, then
                // its ramp from the first frame of its new run.
                size_t i = 0;
                while (i < outB.size() && outB[i] != 0) ++i;
                while (i < outB.size() && outB[i] == 0) ++i;
                ASSERT_LT(i, outB.size());
                EXPECT_EQ(FrameOf(outB[i]), 0u) << "b's new run starts at its buffer's start";
                outB.erase(outB.begin(), outB.begin() + std::ptrdiff_t(i));
            }
            EXPECT_GE(ExpectContinuousRamp(outA, 0, a.Frames()), size_t(2 * a.Frames())) << "a";
            EXPECT_GE(ExpectContinuousRamp(outB, 0, b.Frames()), size_t(3 * b.Frames() / 2)) << "b";
            // Both play on after the last step: neither went silent.
            EXPECT_GE(ExpectContinuousRamp(card->output_since(pa->FirstChannel, lateA), 0, a.Frames()), size_t(a.Frames()));
            EXPECT_GE(ExpectContinuousRamp(card->output_since(pb->FirstChannel, lateB), 0, b.Frames()), size_t(b.Frames()));
            break;
        }
    }
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(WavePairsCard, CaptureDeliversTheInputRampWithoutGapAcrossWrapsAndPause) {
    pair = RampedInput();
    for (int attempt = 0;; ++attempt) {
        Stream s(true, 2);
        ASSERT_NE(s.Open(pair), 0u);
        s.Hand();
        CaptureReader r(s, pair);
        auto& got = r.got;
        s.Walk({WAVE_ACQUIRE, WAVE_PAUSE, WAVE_RUN});
        r.drain_until(3 * s.Frames());
        s.Go(WAVE_PAUSE);
        r.drain();
        const size_t beforePause = got[0].size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.drain();
        EXPECT_EQ(got[0].size(), beforePause) << "nothing recorded while paused";
        s.Go(WAVE_RUN);
        r.drain_until(beforePause + s.Frames());
        s.Walk({WAVE_PAUSE, WAVE_ACQUIRE, WAVE_STOP});
        if (r.overran) {
            EXPECT_EQ(s.Close(), STATUS_SUCCESS);
            if (attempt == 3) GTEST_SKIP() << "the client overran in every run: the machine is too loaded";
            continue;
        }
        ASSERT_GE(got[0].size(), beforePause + s.Frames());
        // The ramp tells the card frame each sample was taken at: consecutive
        // inside each run.
        for (ULONG ch = 0; ch < 2; ++ch)
            for (size_t i = 1; i < got[ch].size(); ++i) {
                if (i == beforePause) continue;  // the pause
                ASSERT_EQ(InputRampFrame(got[ch][i], 2 + ch), (InputRampFrame(got[ch][i - 1], 2 + ch) + 1) & 0xFFFF)
                    << "channel " << ch << " frame " << i;
            }
        for (size_t i = 0; i < got[0].size(); ++i)
            ASSERT_EQ(InputRampFrame(got[0][i], 2), InputRampFrame(got[1][i], 3))
                << "both channels of one frame, frame " << i;
        EXPECT_EQ(s.Close(), STATUS_SUCCESS);
        break;
    }
    EXPECT_EQ(m.shutdown(), "");
}

TEST_F(WavePairsCard, SixChannelsReachThreePairsOfTheMultichannelBlockInOneFrame) {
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

