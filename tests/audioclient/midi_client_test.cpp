// MIDI from another process: simhost serves a machine with a card whose
// MIDI outputs are cabled back to its inputs through slow 6-deep output
// FIFOs; this process is the client (MIDI endpoints by interface, pin,
// state walk, music-format packets with their times). A port takes one
// stream per direction, a closed port frees the card for its eject, and
// a client killed with MIDI pins open leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/midi_client.h"
#include "support/client_fixture.h"
#include "win32/device.h"
#include "win32/error.h"

namespace {

using namespace std::chrono_literals;
using namespace clienttest;
using audioclient::MidiEndpoint;
using audioclient::MidiEvent;
using audioclient::MidiStream;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMs = 10000;  // stream time units per millisecond
constexpr unsigned kRate = 2000;  // bytes per second on the wires

// simhost with one ZX8 whose MIDI outputs loop back into its inputs; this
// process its client.
class MidiHost : public ClientHost {
public:
    explicit MidiHost(const std::string& name) : ClientHost("midi", name) {
        // Both port pairs, once their interfaces are enabled.
        start("0:4780,midi_loopback=on,midi_fifo_depth=6,midi_input_depth=256,midi_rate=" + std::to_string(kRate),
              [] {
                  return audioclient::list_midi_endpoints(false).size() == 2 &&
                         audioclient::list_midi_endpoints(true).size() == 2;
              });
    }
};

// An eject refused for a held card: the driver's QUERY_REMOVE veto, or
// the PnP manager's for a handle still open on the device.
::testing::AssertionResult Refused(NTSTATUS st) {
    if (st == STATUS_UNSUCCESSFUL || st == STATUS_DEVICE_BUSY) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the eject gave " << std::hex << uint32_t(st);
}

MidiEndpoint Port(bool capture, unsigned index) {
    return audioclient::find_midi_endpoint(capture, std::to_string(index));
}

// Reads until n bytes came or the time is up; the events as they came.
std::vector<MidiEvent> ReadBytes(MidiStream& in, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::vector<MidiEvent> events;
    size_t got = 0;
    for (const auto end = Clock::now() + timeout; got < n && Clock::now() < end;) {
        for (MidiEvent& e : in.read()) {
            got += e.bytes.size();
            events.push_back(std::move(e));
        }
        std::this_thread::sleep_for(2ms);
    }
    return events;
}

std::vector<uint8_t> BytesOf(const std::vector<MidiEvent>& events) {
    std::vector<uint8_t> out;
    for (const MidiEvent& e : events) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

TEST(MidiClient, TheCardsPortPairsAreEndpointsWithTheirNames) {
    MidiHost m("names");
    ASSERT_TRUE(m.serving()) << m.host().output();
    for (bool capture : {false, true}) {
        const auto all = audioclient::list_midi_endpoints(capture);
        ASSERT_EQ(all.size(), 2u);
        for (unsigned i = 0; i < 2; ++i) {
            const std::string tail = std::string(capture ? " Midi In " : " Midi Out ") + std::to_string(i + 1);
            ASSERT_GT(all[i].name.size(), tail.size());
            EXPECT_EQ(all[i].name.substr(all[i].name.size() - tail.size()), tail);
            EXPECT_EQ(all[i].pin, capture ? 2u : 0u);
            EXPECT_EQ(audioclient::find_midi_endpoint(capture, all[i].name).path, all[i].path);
        }
    }
    // The wave endpoints are no MIDI endpoints, nor MIDI ones wave endpoints.
    EXPECT_THROW(audioclient::find_midi_endpoint(false, "DAW Out   1-2"), audioclient::Error);
    try {
        audioclient::find_midi_endpoint(true, "2");
        ADD_FAILURE() << "a third MIDI input";
    } catch (const audioclient::Error& e) {
        EXPECT_EQ(e.error(), DWORD(ERROR_NOT_FOUND));
    }
    m.finish();
}

// 1000 bytes in packets of 37 through a 6-byte FIFO at 2000 bytes/s on
// both port pairs: each byte arrives once and in order, and the capture
// times (stream time, 100 ns) span at least the wire's 0.5 s.
TEST(MidiClient, LoopbackCarriesAThousandBytesInOrderThroughASlowSixDeepFifo) {
    MidiHost m("loop");
    ASSERT_TRUE(m.serving()) << m.host().output();
    for (unsigned index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        auto in = MidiStream::open(Port(true, index));
        auto out = MidiStream::open(Port(false, index));
        in->run();
        out->run();
        std::vector<uint8_t> sent(1000);
        for (size_t k = 0; k < sent.size(); ++k) sent[k] = uint8_t((k * 7 + index) % 251);
        std::vector<MidiEvent> got;
        for (size_t at = 0; at < sent.size();) {
            const size_t n = std::min<size_t>(37, sent.size() - at);
            if (out->write(sent.data() + at, n)) at += n;
            for (MidiEvent& e : in->read()) got.push_back(std::move(e));
        }
        size_t have = BytesOf(got).size();
        for (MidiEvent& e : ReadBytes(*in, sent.size() - have)) got.push_back(std::move(e));
        std::this_thread::sleep_for(20ms);
        for (MidiEvent& e : in->read()) got.push_back(std::move(e));  // nothing more may come
        EXPECT_EQ(BytesOf(got), sent);
        ASSERT_FALSE(got.empty());
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].time, got[i - 1].time) << i;
        const uint64_t span = got.back().time - got.front().time;
        EXPECT_GE(span, 400 * kMs) << "faster than the wire's 0.5 s";
        EXPECT_LT(span, 20000 * kMs);
    }
    m.finish();
}

// A timed event plays at its stream time; a paused output holds what it
// was given until it runs; STOP drops what was not played.
TEST(MidiClient, EventsPlayAtTheirStreamTime) {
    MidiHost m("timed");
    ASSERT_TRUE(m.serving()) << m.host().output();
    auto in = MidiStream::open(Port(true, 0));
    auto out = MidiStream::open(Port(false, 0));
    in->run();
    const auto in_ran = Clock::now();  // the input's clock runs from before here
    out->pause();
    // Due at 300 ms and at 400 ms of the output's stream time.
    ASSERT_TRUE(out->write({MidiEvent{300 * kMs, {0x90, 0x40, 0x7F}}, MidiEvent{400 * kMs, {0x80, 0x40, 0x00}}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(in->read().empty()) << "played while paused";
    const auto run = Clock::now();
    out->run();
    const auto events = ReadBytes(*in, 6, 5s);
    const auto heard = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run);
    EXPECT_EQ(BytesOf(events), (std::vector<uint8_t>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}));
    EXPECT_GE(heard, 400ms) << "played before it was due";
    ASSERT_GE(events.size(), 2u);
    // The input's clock leads the output's by lead at least: each event
    // comes no earlier than its own time after that lead.
    const uint64_t lead = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(run - in_ran).count()) * 10;
    EXPECT_GE(events.front().time, lead + 300 * kMs);
    EXPECT_GE(events.back().time, lead + 400 * kMs);
    EXPECT_LE(events.back().time - events.front().time, 1000 * kMs);

    // Due 200 ms from now, then STOP: the byte is gone, also once the
    // output runs again (from stream time 0) for longer than that.
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run).count());
    ASSERT_TRUE(out->write({MidiEvent{(now + 200) * kMs, {0xF8}}}));
    out->stop();
    out->run();
    ASSERT_TRUE(out->write({MidiEvent{0, {0xFE}}}));  // due at once
    EXPECT_EQ(BytesOf(ReadBytes(*in, 1, 5s)), std::vector<uint8_t>{0xFE});
    std::this_thread::sleep_for(std::chrono::milliseconds(now + 400));
    EXPECT_TRUE(in->read().empty()) << "STOP kept a queued byte";
    out.reset();
    in.reset();
    m.finish();
}

// Packets the pin refuses, with the Win32 error each gives.
TEST(MidiClient, MalformedPacketsAreRefused) {
    MidiHost m("bad");
    ASSERT_TRUE(m.serving()) << m.host().output();
    auto out = MidiStream::open(Port(false, 0));
    auto in = MidiStream::open(Port(true, 0));
    out->run();
    in->run();
    // The packet's data as 32-bit words: the Win32 error of its request.
    auto refused = [](HANDLE pin, DWORD code, const std::vector<uint32_t>& data) -> DWORD {
        std::vector<UCHAR> packet(sizeof(KSSTREAM_HEADER) + 4 * data.size());
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = ULONG(4 * data.size());
        std::memcpy(packet.data(), &h, sizeof h);
        std::memcpy(packet.data() + sizeof h, data.data(), 4 * data.size());
        DWORD got = 0;
        if (DeviceIoControl(pin, code, nullptr, 0, packet.data(), DWORD(packet.size()), &got, nullptr)) return 0;
        return GetLastError();
    };
    std::vector<uint32_t> big = {0, 4100};  // more bytes than the pin queues
    big.resize(2 + 1025, 0xF8F8F8F8u);
    struct Case {
        const char* what;
        HANDLE pin;
        DWORD code;
        std::vector<uint32_t> data;
        DWORD error;
    };
    const Case cases[] = {
        {"a record longer than the packet", out->pin(), IOCTL_KS_WRITE_STREAM, {0, 9, 0x00403090}, ERROR_INVALID_PARAMETER},
        {"a second record cut short", out->pin(), IOCTL_KS_WRITE_STREAM, {0, 1, 0xF8, 0, 5, 0}, ERROR_INVALID_PARAMETER},
        {"more than the pin queues", out->pin(), IOCTL_KS_WRITE_STREAM, big, ERROR_INVALID_PARAMETER},
        {"a write on the input", in->pin(), IOCTL_KS_WRITE_STREAM, {0, 1, 0xF8}, ERROR_INVALID_FUNCTION},
        {"a read on the output", out->pin(), IOCTL_KS_READ_STREAM, {0, 0, 0, 0}, ERROR_INVALID_FUNCTION},
    };
    for (const Case& k : cases) EXPECT_EQ(refused(k.pin, k.code, k.data), k.error) << k.what;
    // Nothing reached the wire.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(in->read().empty());
    out.reset();
    in.reset();
    m.finish();
}

// A second and a third open of one direction fail while the other
// direction and the other port pair open; while any is open the card
// refuses its eject; closing frees the ports and the eject succeeds.
TEST(MidiClient, OneStreamPerDirectionAndClosingFreesTheCard) {
    MidiHost m("claims");
    ASSERT_TRUE(m.serving()) << m.host().output();
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "input" : "output");
        auto first = MidiStream::open(Port(capture, 0));
        first->run();
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                MidiStream::open(Port(capture, 0));
                ADD_FAILURE() << "open " << attempt + 2 << " succeeded";
            } catch (const audioclient::Error& e) {
                EXPECT_EQ(e.error(), DWORD(ERROR_BUSY)) << attempt;
            }
        }
        EXPECT_EQ(first->state(), KSSTATE_RUN) << "the refused opens left the first alone";
        auto other = MidiStream::open(Port(!capture, 0));
        auto pair1 = MidiStream::open(Port(capture, 1));
        EXPECT_TRUE(Refused(Eject(m.root())));
        other.reset();
        pair1.reset();
        EXPECT_TRUE(Refused(Eject(m.root()))) << "the first still holds the card";
        first.reset();
        // Closed: the port opens again.
        MidiStream::open(Port(capture, 0))->run();
    }
    m.finish();
}

// The child side: MIDI in and out of both port pairs running until it is killed.
TEST(MidiChild, DISABLED_Stream) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-client test";
    static std::vector<std::unique_ptr<MidiStream>>* pins = new std::vector<std::unique_ptr<MidiStream>>;
    for (unsigned index = 0; index < 2; ++index)
        for (bool capture : {true, false}) {
            pins->push_back(MidiStream::open(Port(capture, index)));
            pins->back()->run();
        }
    const uint8_t clock[] = {0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8};
    for (int i = 0;; ++i) {  // killed long before the test's time-out
        for (auto& p : *pins)
            if (p->capture())
                p->read();
            else
                p->write(clock, sizeof clock);
        if (i == 20) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Killed with four MIDI pins running, bytes queued and in flight: the
// host's rundown closes them, every port opens again, the card ejects and
// simhost ends cleanly.
TEST(MidiClient, AClientKilledWithMidiPinsOpenLeavesNothingOpen) {
    MidiHost m("killed");
    ASSERT_TRUE(m.serving()) << m.host().output();
    ASSERT_TRUE(KilledWhileStreaming("MidiChild.DISABLED_Stream", m.root()));
    for (unsigned index = 0; index < 2; ++index)
        for (bool capture : {false, true}) {
            const std::unique_ptr<MidiStream> s =
                OpenWhenFree([capture, index] { return MidiStream::open(Port(capture, index)); });
            ASSERT_TRUE(s) << (capture ? "input " : "output ") << index << " still held";
            s->run();
        }
    m.finish();
}

}  // namespace
