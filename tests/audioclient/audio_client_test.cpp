// Windows audio from another process: simhost serves a machine with a
// card that records what it plays and whose inputs carry a ramp; this
// process is the audio client (endpoint by interface, intersection, pin,
// state walk, packets, positions). Render: the card's outputs hold the
// client's ramp sample for sample across wraps and across PAUSE and RUN.
// Capture: the client reads the card's input ramp frame after frame. A
// client killed while streaming leaves nothing open, and so does a card
// pulled out while streaming; the WAV player plays a file to the card's
// outputs.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/audio_client.h"
#include "base/winerror.h"
#include "support/client_fixture.h"
#include "support/ramp_check.h"
#include "base/build_paths.h"

namespace {

using namespace std::chrono_literals;
using namespace clienttest;
using audioclient::Endpoint;
using audioclient::Stream;

constexpr char kRender[] = "DAW Out   1-2";
constexpr char kCapture[] = "DAW In   1-2";
constexpr uint32_t kFrameBytes = 8;  // two channels of 24 bits in 32
// The longest card buffer (128 DMA blocks): at most what a late DPC makes
// the card play again, and what a skip can lose.
constexpr size_t kMaxResumeSkip = 2048;

// simhost with one ZX8 card recording its first two outputs, its inputs a
// ramp; this process its client.
class AudioHost : public ClientHost {
public:
    explicit AudioHost(const std::string& name) : ClientHost("audio", name) {
        start("0:4780,inputs=ramp,record_outputs=2,record=" + recording().string(), [] {
            audioclient::find_endpoint(false, kRender);
            audioclient::find_endpoint(true, kCapture);
            return true;
        });
    }
};

// The recording's first two channels, as 24-bit values.
std::vector<std::array<int32_t, 2>> Recorded(const std::filesystem::path& file) {
    std::vector<std::array<int32_t, 2>> out;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "no recording " << file;
        return out;
    }
    std::vector<int> frame(size_t(info.channels));
    while (info.channels >= 2 && sf_readf_int(f, frame.data(), 1) == 1) out.push_back({frame[0] >> 8, frame[1] >> 8});
    sf_close(f);
    return out;
}

// The client's ramp: frame k holds 2(k + 1) on the left, 2(k + 1) + 1 on
// the right (24 bits in the container's upper three bytes).
int32_t RampValue(uint64_t frame, int channel) { return int32_t(2 * (frame + 1) + uint64_t(channel)); }

// Positions as the client polls them: each offset only grows, and the
// play offset never passes the write offset on render.
class PositionWatch {
public:
    explicit PositionWatch(bool capture) : capture_(capture) {}
    void see(const KSAUDIO_POSITION& p) {
        EXPECT_GE(p.PlayOffset, last_.PlayOffset) << "play offset went back";
        EXPECT_GE(p.WriteOffset, last_.WriteOffset) << "write offset went back";
        if (!capture_) {
            EXPECT_LE(p.PlayOffset, p.WriteOffset) << "played what was not written";
        } else {
            EXPECT_LE(p.PlayOffset, p.WriteOffset) << "read what was not captured";
        }
        last_ = p;
    }
    const KSAUDIO_POSITION& last() const { return last_; }

private:
    bool capture_;
    KSAUDIO_POSITION last_{};
};

// A render client: writes the ramp as the pin takes it.
struct Renderer {
    std::unique_ptr<Stream> stream;
    uint64_t written = 0;  // ramp frames the pin took
    std::vector<uint32_t> packet;

    explicit Renderer(const Endpoint& e) : stream(Stream::open(e, {48000, 2, 24})) {}
    // Offers packets of `frames` frames until the pin takes less; returns
    // the frames taken.
    uint64_t fill(uint32_t frames = 480) {
        uint64_t took = 0;
        for (;;) {
            packet.resize(2 * size_t(frames));
            for (uint32_t f = 0; f < frames; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    packet[2 * f + size_t(ch)] = uint32_t(RampValue(written + f, ch)) << 8;
            const uint32_t used = stream->write(packet.data(), frames * kFrameBytes);
            EXPECT_EQ(used % kFrameBytes, 0u) << "whole frames";
            written += used / kFrameBytes;
            took += used / kFrameBytes;
            if (used < frames * kFrameBytes) return took;
        }
    }
};

TEST(AudioClient, RenderPlaysTheRampSampleForSampleAcrossWrapsPauseAndRun) {
    AudioHost m("render");
    ASSERT_TRUE(m.serving()) << m.host().output();
    uint64_t ring = 0, before_pause = 0, written = 0, ahead = 0, paused_at = 0;
    size_t underruns = 0;
    {
        Renderer r(audioclient::find_endpoint(false, kRender));
        const auto& w = r.stream->format().WaveFormatExt;
        EXPECT_EQ(w.Format.nChannels, 2);
        EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(w.Format.wBitsPerSample, 32) << "24 bits travel in 4-byte containers";
        EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
        ASSERT_EQ(r.stream->frame_bytes(), kFrameBytes);
        // Before RUN the pin takes one cyclic buffer: the ring's size.
        ring = r.fill();
        EXPECT_EQ(ring * kFrameBytes, 23040u) << "60 ms of 48 kHz frames";
        EXPECT_EQ(r.stream->write(r.packet.data(), kFrameBytes), 0u) << "no room while nothing plays";
        PositionWatch pos(false);
        pos.see(r.stream->position());
        EXPECT_EQ(pos.last().PlayOffset, 0u);
        EXPECT_EQ(pos.last().WriteOffset, ring * kFrameBytes);
        r.stream->run();
        EXPECT_EQ(r.stream->state(), KSSTATE_RUN);
        // Three wraps and more, then PAUSE, then RUN for three more.
        for (int half = 0; half < 2; ++half) {
            const uint64_t target = pos.last().PlayOffset + 4 * ring * kFrameBytes;
            for (int i = 0; i < 20000 && pos.last().PlayOffset < target; ++i) {
                r.fill();
                pos.see(r.stream->position());
                // An underrun (this client late on a loaded machine): the
                // pin's write offset went on from the play offset.
                if (pos.last().WriteOffset > r.written * kFrameBytes + ahead) {
                    ahead = pos.last().WriteOffset - r.written * kFrameBytes;
                    ++underruns;
                }
                std::this_thread::sleep_for(2ms);
            }
            ASSERT_GE(pos.last().PlayOffset, target) << "the stream stalled";
            if (half == 0) {
                r.stream->pause();
                before_pause = r.written;
                pos.see(r.stream->position());
                const KSAUDIO_POSITION paused = pos.last();
                paused_at = paused.PlayOffset / kFrameBytes;
                std::this_thread::sleep_for(100ms);
                pos.see(r.stream->position());
                EXPECT_EQ(pos.last().PlayOffset, paused.PlayOffset) << "the position moved while paused";
                r.fill();
                EXPECT_EQ(r.fill(), 0u) << "no room while paused once the buffer is full";
                r.stream->run();
            }
        }
        // Everything written plays out; then the close walks to STOP.
        for (int i = 0; i < 5000 && pos.last().PlayOffset < r.written * kFrameBytes; ++i) {
            std::this_thread::sleep_for(2ms);
            pos.see(r.stream->position());
        }
        EXPECT_GE(pos.last().PlayOffset, r.written * kFrameBytes);
        std::this_thread::sleep_for(100ms);  // the card's own buffer plays out too
        r.stream->stop();
        written = r.written;
        EXPECT_EQ(r.stream->position().PlayOffset, 0u) << "STOP starts the stream again";
    }
    m.finish();
    const RampCheck c = CheckRamp(Recorded(m.recording()), kMaxResumeSkip);
    EXPECT_GE(c.frames * kFrameBytes + ahead, 8 * ring * kFrameBytes)
        << "eight wraps heard (silence where this client underran)";
    EXPECT_GT(before_pause, 4 * ring);
    // Frames not heard: at most one card buffer at each skip, and only
    // where silence came first: a late DPC loses nothing (the card plays
    // its buffer out again), so the skips are this client's own underruns
    // and, on a heavily loaded machine, the resume (the queue the counter's
    // stop kept is then lost now and again).
    size_t at_resume = 0;
    for (uint64_t f : c.skipped_to) at_resume += f + kMaxResumeSkip >= paused_at && f <= paused_at + kMaxResumeSkip;
    EXPECT_LE(at_resume, 1u) << "the resume skipped more than once";
    EXPECT_LE(c.skips - at_resume, underruns) << "frames lost where the client was in time";
    EXPECT_LE(c.skipped, kMaxResumeSkip * c.skips);
    EXPECT_EQ(c.frames + c.skipped, written) << "every frame written heard or skipped once";
    RecordProperty("client_underruns", int(underruns));
    RecordProperty("skips", int(c.skips));
    EXPECT_EQ(c.high + 1, written) << "every frame written was played";
    RecordProperty("card_buffer_replays", int(c.replays));
}

// A capture client: the card's input ramp frame after frame.
// Input i at card frame n: ((n + 4096 i) * 256) mod 2^24, so the 32-bit
// containers step by 2^16 (the frame mod 2^16) and the right channel leads
// by 2^28.
struct CaptureCheck {
    size_t frames = 0;
    size_t resumes = 0;  // jumps forward where the stream was paused
    size_t late = 0;     // card buffers lost to a late DPC
    size_t overruns = 0; // places where this client read too late
};

// The captured left channel, with the index where the stream was resumed:
// frame after frame, apart from the jump forward at the resume, the
// frames this client lost where it read too late (overruns: the frame
// count the pin's read offset jumped by, at the index where it did; -1:
// not known, any jump forward below 2^15 frames), and a whole number of
// the card's 128-frame blocks lost when its DPC came late (at most 2048
// frames).
CaptureCheck CheckCapture(const std::vector<uint32_t>& left, size_t resumed,
                          const std::map<size_t, long>& overruns = {}) {
    CaptureCheck c;
    for (size_t i = 1; i < left.size(); ++i) {
        const uint32_t step = ((left[i] - left[i - 1]) >> 16) & 0xFFFF;
        ++c.frames;
        if (step == 1) continue;
        const auto o = overruns.find(i);
        if (i == resumed && step != 0) {
            ++c.resumes;
        } else if (o != overruns.end() && (o->second < 0 ? step > 1 && step < 0x8000 : step == o->second + 1)) {
            ++c.overruns;
        } else if (step > 1 && (step - 1) % 128 == 0 && step - 1 <= 2048) {
            ++c.late;
        } else {
            ADD_FAILURE() << "captured frame " << i << " steps by " << step << " frames";
            return c;
        }
    }
    return c;
}

TEST(AudioClient, CaptureReadsTheCardsInputRampAcrossWrapsPauseAndRun) {
    AudioHost m("capture");
    ASSERT_TRUE(m.serving()) << m.host().output();
    std::vector<uint32_t> left;
    size_t resumed = 0, lost = 0;
    std::map<size_t, long> overruns;  // index in left -> frames lost before it
    {
        auto s = Stream::open(audioclient::find_endpoint(true, kCapture), {48000, 2, 24});
        ASSERT_EQ(s->frame_bytes(), kFrameBytes);
        std::vector<uint32_t> buffer(2 * 4800);
        EXPECT_EQ(s->read(buffer.data(), 4800 * kFrameBytes), 0u) << "nothing captured before RUN";
        s->run();
        PositionWatch pos(true);
        const auto take = [&] {
            const size_t before = left.size();
            const uint32_t got = s->read(buffer.data(), 4800 * kFrameBytes);
            EXPECT_EQ(got % kFrameBytes, 0u);
            for (uint32_t f = 0; f < got / kFrameBytes; ++f) {
                const uint32_t l = buffer[2 * f], r = buffer[2 * f + 1];
                EXPECT_EQ(l & 0xFF, 0u) << "24 bits in the upper bytes";
                EXPECT_EQ(r - l, 1u << 28) << "frame " << left.size() << ": both channels of one card frame";
                left.push_back(l);
            }
            pos.see(s->position());
            // The read offset counts what was read, and what was lost where
            // this client came too late (the pin dropped what it overwrote).
            if (pos.last().PlayOffset > (left.size() + lost) * kFrameBytes) {
                const size_t more = size_t(pos.last().PlayOffset / kFrameBytes) - left.size() - lost;
                // Lost in this read's look at the position (the jump is
                // at its first frame) or in the position request after it.
                overruns[before] = overruns[left.size()] = long(more);
                lost += more;
            }
            EXPECT_EQ(pos.last().PlayOffset, (left.size() + lost) * kFrameBytes);
            return got;
        };
        for (int half = 0; half < 2; ++half) {
            const size_t target = left.size() + 4 * 2880;  // four 60 ms buffers
            for (int i = 0; i < 20000 && left.size() < target; ++i) {
                take();
                std::this_thread::sleep_for(2ms);
            }
            ASSERT_GE(left.size(), target) << "the stream stalled";
            if (half == 0) {
                s->pause();
                std::this_thread::sleep_for(100ms);
                while (take() > 0) {  // what was captured before the pause is still there
                }
                const KSAUDIO_POSITION paused = s->position();
                std::this_thread::sleep_for(50ms);
                EXPECT_EQ(s->position().WriteOffset, paused.WriteOffset) << "captured while paused";
                resumed = left.size();
                s->run();
            }
        }
    }
    m.finish();
    const CaptureCheck c = CheckCapture(left, resumed, overruns);
    EXPECT_GE(c.frames, 8u * 2880) << "eight wraps read";
    EXPECT_EQ(c.resumes, 1u) << "the card's inputs went on while paused";
    RecordProperty("late_card_buffers", int(c.late));
}

// ---- a client killed while streaming

// The child side: streams until it is killed.
TEST(AudioChild, DISABLED_Stream) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-client test";
    static Renderer* r = new Renderer(audioclient::find_endpoint(false, kRender));
    static auto* capture = Stream::open(audioclient::find_endpoint(true, kCapture), {48000, 2, 24}).release();
    r->fill();
    r->stream->run();
    capture->run();
    std::vector<uint32_t> buffer(2 * 4800);
    for (int i = 0; i < 50; ++i) {
        r->fill();
        capture->read(buffer.data(), 4800 * kFrameBytes);
        std::this_thread::sleep_for(2ms);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {  // killed long before the test's time-out
        r->fill();
        capture->read(buffer.data(), 4800 * kFrameBytes);
        std::this_thread::sleep_for(2ms);
    }
}

// Killed with a render and a capture pin running: the host's rundown
// closes both pins, the pairs are free for the next client, and the card
// can be ejected (nothing holds it; simhost's pool check at the end).
TEST(AudioClient, AClientKilledWhileStreamingLeavesNothingOpen) {
    AudioHost m("killed");
    ASSERT_TRUE(m.serving()) << m.host().output();
    ASSERT_TRUE(KilledWhileStreaming("AudioChild.DISABLED_Stream", m.root()));
    // The same pins open again once the rundown has closed the dead client's.
    for (bool capture : {false, true}) {
        const std::unique_ptr<Stream> s = OpenWhenFree([capture] {
            return Stream::open(audioclient::find_endpoint(capture, capture ? kCapture : kRender), {48000, 2, 24});
        });
        ASSERT_TRUE(s) << (capture ? "capture" : "render") << " pin still held";
        s->run();
        std::this_thread::sleep_for(20ms);
    }
    m.finish();
}

// ---- a card pulled out while streaming

// The card pulled out with a render and a capture pin running: from then
// on the pins' packets, positions and states fail with "device removed"
// and the endpoints are gone; the pins close, a card plugged into the
// slot afterwards plays through the same endpoint, and it ejects (nothing
// holds it; simhost's pool check at the end).
TEST(AudioClient, ACardPulledOutWhileStreamingFailsThePinsAndLeavesNothingOpen) {
    AudioHost m("pulled");
    ASSERT_TRUE(m.serving()) << m.host().output();
    {
        Renderer r(audioclient::find_endpoint(false, kRender));
        auto capture = Stream::open(audioclient::find_endpoint(true, kCapture), {48000, 2, 24});
        const uint64_t ring = r.fill();
        r.stream->run();
        capture->run();
        std::vector<uint32_t> buffer(2 * 4800);
        uint64_t captured = 0;
        for (int i = 0; i < 5000 && (r.stream->position().PlayOffset < ring * kFrameBytes || captured < ring); ++i) {
            r.fill();
            captured += capture->read(buffer.data(), 4800 * kFrameBytes) / kFrameBytes;
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GE(captured, ring) << "the streams did not run";
        ASSERT_EQ(PlugRequest(m.root(), hostproto::Type::pull_card, 0), STATUS_SUCCESS);
        EXPECT_EQ(FailureOf([&] { r.stream->write(r.packet.data(), kFrameBytes); }), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(FailureOf([&] { capture->read(buffer.data(), 4800 * kFrameBytes); }), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(FailureOf([&] { r.stream->position(); }), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(FailureOf([&] { capture->pause(); }), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(FailureOf([] { audioclient::find_endpoint(false, kRender); }), ERROR_NOT_FOUND);
    }
    // A fresh card in the slot: its render endpoint opens and plays.
    ASSERT_EQ(PlugWhenFree(m.root(), 0, 0x4780), STATUS_SUCCESS);
    std::unique_ptr<Renderer> again =
        OpenWhenFree([] { return std::make_unique<Renderer>(audioclient::find_endpoint(false, kRender)); });
    ASSERT_TRUE(again) << "no render endpoint on the new card";
    again->fill();
    again->stream->run();
    uint64_t played = 0;
    for (int i = 0; i < 2000 && played == 0; ++i) {
        std::this_thread::sleep_for(2ms);
        played = again->stream->position().PlayOffset;
    }
    EXPECT_GT(played, 0u) << "the new card's stream did not move";
    again.reset();
    m.finish();
}

// ---- the WAV player

// wavplay with these arguments against the machine at root: its exit code
// (-1 when it did not end normally) and its output.
int Wavplay(const std::filesystem::path& root, std::vector<std::string> args, std::string* output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    args.insert(args.begin(), base::build_path("WAVPLAY_PATH"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZX8_MACHINE=", 12) != 0) env.emplace_back(*e);
    env.push_back("ZX8_MACHINE=" + root.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, base::build_path("WAVPLAY_PATH"), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    ::close(fds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AudioClient, ThePlayerPlaysAWavFileToTheCardsOutputs) {
    AudioHost m("player");
    ASSERT_TRUE(m.serving()) << m.host().output();
    const auto file = m.root().string() + "-ramp.wav";
    constexpr int kFrames = 24000;  // half a second
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        std::vector<int> frames(2 * kFrames);
        for (int k = 0; k < kFrames; ++k)
            for (int ch = 0; ch < 2; ++ch) frames[2 * size_t(k) + size_t(ch)] = RampValue(uint64_t(k), ch) << 8;
        ASSERT_EQ(sf_writef_int(f, frames.data(), kFrames), kFrames);
        sf_close(f);
    }
    std::string out;
    EXPECT_EQ(Wavplay(m.root(), {"play", "DAW Out  99-100", file}, &out), 1) << out;
    EXPECT_NE(out.find("no render endpoint 'DAW Out  99-100': element not found (1168)"), std::string::npos) << out;
    {
        // A stereo endpoint takes no 3-channel file: a clear error, nothing played.
        const auto three = m.root().string() + "-three.wav";
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 3;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(three.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        std::vector<int> frames(3 * 480, 1 << 20);
        sf_writef_int(f, frames.data(), 480);
        sf_close(f);
        out.clear();
        EXPECT_EQ(Wavplay(m.root(), {"play", kRender, three}, &out), 1) << out;
        EXPECT_NE(out.find("no format of 48000 Hz, 3 channels, 24 bits"), std::string::npos) << out;
        std::filesystem::remove(three);
    }
    out.clear();
    EXPECT_EQ(Wavplay(m.root(), {"play", kRender, file}, &out), 0) << out;
    EXPECT_NE(out.find("wavplay: played 24000 frames (0.500 s) to "), std::string::npos) << out;
    EXPECT_NE(out.find(": 2 channels, 48000 Hz, 24-bit in "), std::string::npos) << out;
    m.finish();
    std::filesystem::remove(file);
    const RampCheck c = CheckRamp(Recorded(m.recording()), kMaxResumeSkip);
    // Every frame of the file once, in order; only where the player was
    // late (silence, then the card's buffer of silence fetched ahead) may
    // frames be missing.
    EXPECT_LE(c.skips, c.gaps);
    EXPECT_EQ(c.frames + c.skipped, size_t(kFrames));
    EXPECT_EQ(c.high + 1, uint64_t(kFrames)) << "the file's end was played";
}

TEST(AudioClient, ThePlayerRecordsTheCardsInputsInTheEndpointsFormat) {
    AudioHost m("recorder");
    ASSERT_TRUE(m.serving()) << m.host().output();
    const Endpoint e = audioclient::find_endpoint(true, kCapture);
    const uint32_t rate = e.default_format.Format.nSamplesPerSec;  // packed: copied out
    const unsigned channels = e.default_format.Format.nChannels;
    EXPECT_EQ(channels, 2u);
    ASSERT_GT(rate, 0u);
    const auto file = m.root().string() + "-in.wav";
    std::string out;
    EXPECT_EQ(Wavplay(m.root(), {"record", kCapture, file, "--seconds", "0"}, &out), 2) << out;
    out.clear();
    ASSERT_EQ(Wavplay(m.root(), {"record", kCapture, file, "--seconds", "0.5"}, &out), 0) << out;
    EXPECT_NE(out.find("wavplay: recorded " + std::to_string(rate / 2) + " frames (0.500 s) from "), std::string::npos)
        << out;
    m.finish();
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.samplerate, int(rate));
    ASSERT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, sf_count_t(rate / 2));
    std::vector<int> frames(2 * size_t(info.frames));
    ASSERT_EQ(sf_readf_int(f, frames.data(), info.frames), info.frames);
    sf_close(f);
    std::filesystem::remove(file);
    std::vector<uint32_t> left;
    for (sf_count_t k = 0; k < info.frames; ++k) {
        EXPECT_EQ(uint32_t(frames[2 * size_t(k) + 1]) - uint32_t(frames[2 * size_t(k)]), 1u << 28) << "frame " << k;
        left.push_back(uint32_t(frames[2 * size_t(k)]));
    }
    // The recorder's overruns on a loaded machine (and a late DPC's lost
    // blocks) are not known here: any jump forward may be one; between
    // them the ramp goes frame after frame.
    std::map<size_t, long> any;
    for (size_t i = 1; i < left.size(); ++i)
        if ((((left[i] - left[i - 1]) >> 16) & 0xFFFF) != 1) any[i] = -1;
    const CaptureCheck c = CheckCapture(left, left.size(), any);
    EXPECT_EQ(c.frames + 1, left.size()) << "the card's input ramp, frame after frame";
    RecordProperty("jumps", int(c.overruns));
}

}  // namespace
