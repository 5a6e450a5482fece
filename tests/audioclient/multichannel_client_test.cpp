// The card's multichannel endpoint from another process: simhost serves a
// ZX8 whose multichannel block is its eight output pairs from card channel
// 16 on, and whose card records its outputs; this process opens the
// block's render pin through the audio client with a channel count. The
// stream's channels reach the block's first pairs in the same frame and
// nothing else; a capture stream reads the block's inputs of one card
// frame together; a count the endpoint does not offer is refused before
// anything opens.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/audio_client.h"
#include "base/winerror.h"
#include "support/client_fixture.h"
#include "support/ramp_check.h"

namespace {

using namespace std::chrono_literals;
using namespace clienttest;
using audioclient::Endpoint;
using audioclient::Stream;

constexpr char kMultiRender[] = "Tavrin ZX8 DAW Out 17-32";
constexpr char kMultiCapture[] = "Tavrin ZX8 DAW In 17-32";
constexpr unsigned kBlockChannel = 16;  // the block's first card channel
constexpr unsigned kBlockPairs = 8;
constexpr unsigned kRecorded = kBlockChannel + 10;  // through the block's pair 4
constexpr size_t kMaxReplay = 2048;                 // the card's buffer, in frames

// simhost with one ZX8 recording its first kRecorded outputs; this process
// its client.
class MultiHost : public ClientHost {
public:
    explicit MultiHost(const std::string& name, const std::string& inputs = "inputs=silence")
        : ClientHost("mc", name) {
        start("0:4780," + inputs + ",record_outputs=" + std::to_string(kRecorded) + ",record=" + recording().string(),
              [this] {
                  render_ = audioclient::find_endpoint(false, kMultiRender);
                  return true;
              });
    }
    const Endpoint& render() const { return render_; }
    // The block's recorded pairs: frame after frame, pair p's two channels
    // as 24-bit values.
    std::vector<std::vector<std::array<int32_t, 2>>> recorded() const {
        std::vector<std::vector<std::array<int32_t, 2>>> pairs((kRecorded - kBlockChannel) / 2);
        SF_INFO info{};
        SNDFILE* f = sf_open(recording().c_str(), SFM_READ, &info);
        if (!f || info.channels != int(kRecorded)) {
            ADD_FAILURE() << "no recording of " << kRecorded << " outputs in " << recording();
            if (f) sf_close(f);
            return pairs;
        }
        std::vector<int> frame(kRecorded);
        while (sf_readf_int(f, frame.data(), 1) == 1)
            for (size_t p = 0; p < pairs.size(); ++p)
                pairs[p].push_back({frame[kBlockChannel + 2 * p] >> 8, frame[kBlockChannel + 2 * p + 1] >> 8});
        sf_close(f);
        return pairs;
    }

private:
    Endpoint render_;
};

// The client's ramp: frame k on channel c (pair c / 2, side c % 2) holds
// 2(k + 1) + side + (pair << 21), 24 bits in the container's upper bytes;
// pair 0 alone is the other client tests' stereo ramp.
int32_t RampValue(uint64_t frame, unsigned channel) {
    return int32_t(2 * (frame + 1) + (channel & 1) + (uint64_t(channel / 2) << 21));
}

// Pair 0's frames against the ramp, accepting what the stereo client tests
// accept of a loaded machine and nothing else, except that the ramp may go
// on up to a card buffer later without silence first (a frame the client
// or a late DPC lost); the other pairs' values are no frames of pair 0.
constexpr RampRules kPairZero{false, 1 << 21, " of pair 0"};

// Renders the ramp on `channels` channels until the card has played
// `wraps` cyclic buffers, with a PAUSE and RUN halfway; returns the frames
// the pin took.
uint64_t RenderRamp(Stream& s, unsigned channels, unsigned wraps) {
    const uint32_t frame = s.frame_bytes();
    EXPECT_EQ(frame, 4 * channels);
    uint64_t written = 0;
    std::vector<uint32_t> packet;
    const auto fill = [&] {
        for (;;) {
            constexpr uint32_t kFrames = 480;
            packet.resize(size_t(kFrames) * channels);
            for (uint32_t f = 0; f < kFrames; ++f)
                for (unsigned ch = 0; ch < channels; ++ch)
                    packet[size_t(f) * channels + ch] = uint32_t(RampValue(written + f, ch)) << 8;
            const uint32_t used = s.write(packet.data(), kFrames * frame);
            EXPECT_EQ(used % frame, 0u) << "whole frames";
            written += used / frame;
            if (used < kFrames * frame) return;
        }
    };
    fill();
    const uint64_t ring = written;
    EXPECT_EQ(ring, 2880u) << "60 ms of 48 kHz frames";
    s.run();
    KSAUDIO_POSITION pos{};
    bool paused = false;
    for (int i = 0; i < 20000 && pos.PlayOffset < wraps * ring * frame; ++i) {
        if (!paused && pos.PlayOffset >= wraps / 2 * ring * frame) {
            // PAUSE and RUN halfway: the stream goes on where it stopped.
            s.pause();
            std::this_thread::sleep_for(50ms);
            const KSAUDIO_POSITION at = s.position();
            fill();
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(s.position().PlayOffset, at.PlayOffset) << "the position moved while paused";
            s.run();
            paused = true;
        }
        fill();
        const KSAUDIO_POSITION now = s.position();
        EXPECT_GE(now.PlayOffset, pos.PlayOffset) << "the position went back";
        pos = now;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(pos.PlayOffset, wraps * ring * frame) << "the stream stalled";
    for (int i = 0; i < 5000 && s.position().PlayOffset < written * frame; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(100ms);  // the card's own buffer plays out too
    s.stop();
    return written;
}

TEST(MultichannelClient, TheStreamsChannelsReachTheBlocksFirstPairsInTheSameFrame) {
    const struct Case {
        uint16_t channels;
        uint32_t mask;  // the client's speaker positions
    } cases[] = {
        {6, 0x3F},  // three pairs
        {7, 0},     // four pairs, the last one's right channel silent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        MultiHost m("render" + std::to_string(c.channels));
        ASSERT_TRUE(m.serving()) << m.host().output();
        EXPECT_EQ(Stream::endpoint_channels(m.render()), 2 * kBlockPairs) << "the block's own pair count";
        uint64_t written = 0;
        {
            auto s = Stream::open_channels(m.render(), c.channels, {48000, 0, 24, c.mask});
            const auto& w = s->format().WaveFormatExt;
            EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(w.Format.nChannels, c.channels);
            EXPECT_EQ(w.Format.wBitsPerSample, 32) << "24 bits travel in 4-byte containers";
            EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
            EXPECT_EQ(w.dwChannelMask, c.mask);
            written = RenderRamp(*s, c.channels, 4);
        }
        m.finish();
        const auto pairs = m.recorded();
        ASSERT_EQ(pairs.size(), 5u);
        const RampCheck r = CheckRamp(pairs[0], kMaxReplay, kPairZero);
        EXPECT_GE(r.frames, 4u * 2880) << "four wraps heard";
        EXPECT_EQ(r.frames + r.skipped, written) << "every frame written heard or skipped once";
        EXPECT_EQ(r.high + 1, written) << "every frame written was played";
        EXPECT_LE(r.skips, 4u) << "frames lost again and again";
        RecordProperty("card_buffer_replays", int(r.replays));
        // Every pair of the stream plays pair 0's frame at the same card
        // frame; the pairs after the stream's stay silent.
        const unsigned used = (c.channels + 1u) / 2;
        for (size_t i = 0; i < pairs[0].size(); ++i) {
            const int32_t left = pairs[0][i][0];
            for (unsigned p = 1; p < pairs.size(); ++p) {
                std::array<int32_t, 2> want{0, 0};
                if (left && p < used) {
                    want[0] = left + int32_t(p << 21);
                    want[1] = 2 * p + 1 < c.channels ? want[0] + 1 : 0;
                }
                ASSERT_EQ(pairs[p][i], want) << "pair " << p << " at card frame " << i;
            }
        }
    }
}

// The capture side: the card's inputs carry a ramp (input i at card frame
// n: ((n + 4096 i) * 256) mod 2^24), so in 32-bit containers channel c of
// the block leads channel 0 by c << 28 within every frame, and channel 0
// steps by 2^16 a frame. Accepted of a loaded machine, as in the stereo
// capture test, and nothing else: a jump where this client read too late
// (the pin's read offset jumped by as much) or a whole number of the
// card's 128-frame blocks a late DPC lost (at most a card buffer).
TEST(MultichannelClient, ACaptureStreamReadsTheBlocksInputsInTheSameFrameAcrossPauseAndRun) {
    MultiHost m("capture", "inputs=ramp");
    ASSERT_TRUE(m.serving()) << m.host().output();
    constexpr uint16_t kChannels = 5;
    std::vector<uint32_t> left;
    std::map<size_t, uint64_t> overruns;  // index in left -> frames the client lost before it
    size_t resumed = 0;                   // index in left of the first frame after the pause
    {
        auto s = Stream::open_channels(audioclient::find_endpoint(true, kMultiCapture), kChannels, {48000, 0, 24});
        ASSERT_EQ(s->frame_bytes(), 4u * kChannels);
        std::vector<uint32_t> buffer(size_t(kChannels) * 4800);
        s->run();
        uint64_t lost = 0;
        // One read: every frame's channels checked, channel 0 kept.
        const auto take = [&] {
            const size_t before = left.size();
            const uint32_t got = s->read(buffer.data(), uint32_t(buffer.size() * 4));
            EXPECT_EQ(got % s->frame_bytes(), 0u);
            for (uint32_t f = 0; f < got / s->frame_bytes(); ++f) {
                const uint32_t* frame = &buffer[size_t(f) * kChannels];
                for (unsigned ch = 1; ch < kChannels; ++ch)
                    EXPECT_EQ(frame[ch] - frame[0], uint32_t(ch) << 28)
                        << "channel " << ch << " of frame " << left.size() << ": not the same card frame";
                left.push_back(frame[0]);
            }
            const uint64_t read = s->position().PlayOffset / s->frame_bytes();
            if (read > left.size() + lost) {
                overruns[before] = overruns[left.size()] = read - left.size() - lost;
                lost = read - left.size();
            }
            return got;
        };
        for (int i = 0; i < 20000 && left.size() < 4 * 2880 && !HasFailure(); ++i) {
            if (!resumed && left.size() >= 2 * 2880) {
                // PAUSE and RUN halfway: what was captured before the pause
                // is still read, then the ramp goes on from where the card is.
                s->pause();
                std::this_thread::sleep_for(50ms);
                while (take() > 0) {
                }
                resumed = left.size();
                s->run();
            }
            take();
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GE(left.size(), 4u * 2880) << "four wraps read";
    }
    m.finish();
    ASSERT_GT(resumed, 0u);
    ASSERT_LT(resumed, left.size());
    EXPECT_GT(((left[resumed] - left[resumed - 1]) >> 16) & 0xFFFF, 1u) << "the card's inputs went on while paused";
    size_t late = 0;
    for (size_t i = 1; i < left.size(); ++i) {
        const uint32_t step = ((left[i] - left[i - 1]) >> 16) & 0xFFFF;
        if (step == 1) continue;
        const auto o = overruns.find(i);
        if (o != overruns.end() && step == o->second + 1) continue;
        if (i == resumed && step > 1) continue;
        ASSERT_TRUE(step > 1 && (step - 1) % 128 == 0 && step - 1 <= kMaxReplay)
            << "captured frame " << i << " steps by " << step << " frames";
        ++late;
    }
    RecordProperty("late_card_buffers", int(late));
}

TEST(MultichannelClient, AChannelCountTheEndpointDoesNotOfferOpensNothing) {
    MultiHost m("counts");
    ASSERT_TRUE(m.serving()) << m.host().output();
    const Endpoint capture = audioclient::find_endpoint(true, kMultiCapture);
    EXPECT_EQ(Stream::endpoint_channels(capture), 2 * kBlockPairs);
    const struct Case {
        uint16_t channels;
        uint32_t mask;
        std::string message;
    } cases[] = {
        {0, 0, "offers 1 to 16 channels, not 0"},
        {17, 0, "offers 1 to 16 channels, not 17"},
        {2, 0x7, "a channel mask of more than 2 positions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Stream::open_channels(m.render(), c.channels, {48000, 0, 24, c.mask});
            ADD_FAILURE() << "opened";
        } catch (const audioclient::Error& e) {
            EXPECT_EQ(e.error(), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Past the client's own check, the pin's intersection offers the
    // block's channels and no more.
    try {
        Stream::open(m.render(), {48000, 17, 24});
        ADD_FAILURE() << "opened 17 channels";
    } catch (const audioclient::Error& e) {
        EXPECT_NE(std::string(e.what()).find("it offers 48000 Hz, 16 channels"), std::string::npos) << e.what();
    }
    // Nothing stayed open: all sixteen channels open on render and capture.
    for (const Endpoint* e : {&m.render(), &capture}) {
        auto s = Stream::open_channels(*e, 16, {48000, 0, 24});
        EXPECT_EQ(s->frame_bytes(), 64u);
    }
    m.finish();
}

}  // namespace
