// The multichannel subdevice's streams on a started card, made by its
// miniport's NewStream as port class makes them: each takes the block's
// first (channels + 1) / 2 pairs of its side and gives them back with its
// release; an open that needs a pair another stream holds hands out
// nothing and leaves that stream's pair as it was.
#include "driver_machine.h"
#include "support/wave_card.h"
#include "ports/wave_miniport.h"
#include "ports/wave_stream.h"

namespace {

struct FormatBuffer {
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
};

FormatBuffer Format48k24in32(USHORT channels, ULONG mask) {
    FormatBuffer f{};
    f.header = {sizeof f, 0, 4u * channels, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    f.wave.Format = {WAVE_FORMAT_EXTENSIBLE, channels, 48000, 48000u * 4 * channels, USHORT(4 * channels), 32, 22};
    f.wave.Samples.wValidBitsPerSample = 24;
    f.wave.dwChannelMask = mask;
    f.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

struct NewStreamResult {
    NTSTATUS status;
    IMiniportWaveCyclicStream* stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    // What port class does with a stream it lets go.
    void Release() {
        if (stream) stream->Release();
        if (dma) dma->Release();
        if (group) group->Release();
        stream = nullptr;
        dma = nullptr;
        group = nullptr;
    }
};

NewStreamResult Open(WaveMiniport* mp, BOOLEAN capture, USHORT channels, ULONG mask = 0) {
    FormatBuffer f = Format48k24in32(channels, mask);
    NewStreamResult r;
    r.status = mp->NewStream(&r.stream, nullptr, NonPagedPool, capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER, capture,
                             &f.header, &r.dma, &r.group);
    return r;
}

// A started card and its multichannel block's miniport.
class MultichannelStream : public ::testing::Test {
protected:
    void SetUp() override {
        CARD_INSTANCE* instance = StartWaveCard(m);
        ASSERT_TRUE(instance);
        c = instance->Context;
        mc = c->Blocks[BLOCK_MULTICHANNEL];
        ASSERT_TRUE(mc && mc->Miniport);
        mp = static_cast<WaveMiniport*>(mc->Miniport);
        idle = c->InUseCount;
    }
    void TearDown() override { EXPECT_EQ(m.shutdown(), ""); }

    DriverMachine m;
    CARD_CONTEXT* c = nullptr;
    FUNCTION_BLOCK* mc = nullptr;
    WaveMiniport* mp = nullptr;
    LONG idle = 0;
};

ULONG OpenPairs(CHANNEL_PAIR* const* pairs, ULONG count) {
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) n += pairs[i]->Open ? 1 : 0;
    return n;
}

TEST_F(MultichannelStream, NewStreamTakesTheBlocksFirstPairsAndItsReleaseGivesThemBack) {
    ASSERT_EQ(mc->NumOutputPairs, 8u);
    ASSERT_EQ(mc->NumInputPairs, 8u);
    ASSERT_TRUE(mp->WavePort());
    const struct Case {
        BOOLEAN capture;
        USHORT channels;
        ULONG mask;
        ULONG pairs;
    } cases[] = {
        {FALSE, 6, 0x3F, 3},
        {FALSE, 7, 0, 4},
        {FALSE, 1, 4, 1},
        {TRUE, 16, 0, 8},
        {TRUE, 3, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE((k.capture ? "capture, " : "render, ") + std::to_string(k.channels) + " channels");
        CHANNEL_PAIR** side = k.capture ? mc->InputPairs : mc->OutputPairs;
        NewStreamResult r = Open(mp, k.capture, k.channels, k.mask);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_TRUE(r.stream && r.dma && r.group);
        EXPECT_EQ(r.dma->BufferSize(), 2880u * 4 * k.channels) << "60 ms";
        EXPECT_EQ(OpenPairs(side, 8), k.pairs);
        for (ULONG i = 0; i < k.pairs; ++i) {
            EXPECT_TRUE(side[i]->Open && side[i]->WaveOwned && side[i]->MultichannelMember) << "pair " << i;
            EXPECT_EQ(side[i]->Rate, 48000u);
        }
        EXPECT_EQ(c->InUseCount, idle + LONG(k.pairs));
        r.Release();
        EXPECT_EQ(OpenPairs(side, 8), 0u) << "the release closes every pair";
        for (ULONG i = 0; i < 8; ++i) EXPECT_FALSE(side[i]->WaveOwned || side[i]->MultichannelMember) << "pair " << i;
        EXPECT_EQ(c->InUseCount, idle);
    }
    // More channels than the side's pairs: refused, nothing opened.
    NewStreamResult wide = Open(mp, FALSE, 18);
    EXPECT_NE(wide.status, STATUS_SUCCESS);
    EXPECT_FALSE(wide.stream || wide.dma || wide.group);
    EXPECT_EQ(c->InUseCount, idle);
}

TEST_F(MultichannelStream, AnOpenThatNeedsAPairAnotherStreamHoldsHandsOutNothing) {
    // A stereo stream's hold on the block's third pair.
    int stereo = 0;
    WAVE_PAIRS held{};
    held.Owner = &stereo;
    ULONG rate = 0;
    LONG result = 0;
    const PAIR_FORMAT two{kFormatTagPcm, 2, 24, 4, 48000, FALSE};
    DeviceMutexLock(TRUE);
    const NTSTATUS st = OpenStreamPair(&held, mc->OutputPairs[2], two, &rate, &result);
    DeviceMutexLock(FALSE);
    ASSERT_EQ(st, STATUS_SUCCESS) << result;
    NewStreamResult r = Open(mp, FALSE, 6);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(r.stream || r.dma || r.group) << "nothing handed to the port";
    EXPECT_FALSE(mc->OutputPairs[0]->Open || mc->OutputPairs[1]->Open) << "the pairs opened before it closed again";
    EXPECT_FALSE(mc->OutputPairs[0]->MultichannelMember || mc->OutputPairs[1]->MultichannelMember);
    EXPECT_TRUE(mc->OutputPairs[2]->Open && mc->OutputPairs[2]->WaveOwned);
    EXPECT_EQ(mc->OutputPairs[2]->Stream, &stereo) << "the stereo stream keeps its pair";
    EXPECT_EQ(c->InUseCount, idle + 1);
    // Two channels need only the first pair: that open works beside it.
    NewStreamResult two_channels = Open(mp, FALSE, 2, 3);
    EXPECT_EQ(two_channels.status, STATUS_SUCCESS);
    two_channels.Release();
    EXPECT_EQ(mc->OutputPairs[2]->Stream, &stereo);
    DeviceMutexLock(TRUE);
    EXPECT_EQ(CloseStreamPairs(&held), STATUS_SUCCESS);
    DeviceMutexLock(FALSE);
    // Once the stereo stream is gone the six channels open.
    r = Open(mp, FALSE, 6);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(OpenPairs(mc->OutputPairs, 8), 3u);
    r.Release();
    EXPECT_EQ(c->InUseCount, idle);
}

}  // namespace
