// The port class's kernel-streaming path against a small miniport: opens,
// the property protocol, the state walk, render and capture packets
// through the cyclic buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "adapter_fixture.h"
#include "kernel/io_user.h"
#include "kernel/pool_control.h"
#include "kernel/process_client.h"
#include "ks_miniport.h"

namespace {

using kernel::io::UserFile;
using kernel::io::UserIo;
using namespace kstest;

// Bytes of 0xCD that request() lays behind the caller's output buffer. A driver that writes past
// out_len changes one of them and fails the test, instead of corrupting the heap unseen.
constexpr size_t kGuard = 16;

// What came back from one device control. info starts at 0 in request(), so a failure whose
// Information is not handed back shows up as 0 here.
struct Reply {
    NTSTATUS status;
    ULONG_PTR info;
    std::vector<UCHAR> out;  // the output buffer's bytes
};

// Fixture with one wave-cyclic port registered as the subdevice Wave0. Tests talk to it through
// user-mode style file handles and watch the miniport's side through log, so a check can compare
// what the client was told with what the miniport saw.
class KsTest : public pctest::AdapterTest {
protected:
    // The port has to be initialised with its miniport before it is registered, because
    // registration is what makes it reachable by name. The local references are dropped once Init
    // and the registration have taken their own; after that port_ is no longer this fixture's to
    // use.
    void SetUp() override {
        AdapterTest::SetUp();
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        auto* m = new Miniport(&log);
        ASSERT_EQ(port_->Init(fdo, nullptr, m, nullptr, nullptr), STATUS_SUCCESS);
        m->Release();
        ASSERT_EQ(PcRegisterSubdevice(fdo, u"Wave0", port_), STATUS_SUCCESS);
        port_->Release();
        link = pc::subdevice_interfaces(fdo, u"Wave0").at(0);
        // These globals outlive a single test, so they go back to zero here; otherwise the exact
        // counts that the tests expect would depend on which test ran before.
        g_volume[0] = g_volume[1] = 0;
        g_events.adds = g_events.removes = g_events.supports = 0;
    }
    // The filter handle belongs to the device that the base class tears down, so it is closed
    // first. Pins are locals of the tests and are gone by then.
    void TearDown() override {
        filter_.reset();
        AdapterTest::TearDown();
    }
    // The text in rest picks the object: empty opens the filter itself, a name built by pin_name()
    // opens a pin with the connection and format packed into that name.
    NTSTATUS open(const std::u16string& rest, std::unique_ptr<UserFile>* f) {
        return kernel::io::user_create_file(link + rest, GENERIC_READ | GENERIC_WRITE, 0,
                                            FILE_SYNCHRONOUS_IO_NONALERT, f);
    }
    // Opened on first use and then kept until TearDown, so requests in one test share one file
    // object. The event tests need this, since events enabled on the filter last as long as that
    // handle.
    UserFile& filter() {
        if (!filter_) {
            EXPECT_EQ(open(u"", &filter_), STATUS_SUCCESS);
        }
        return *filter_;
    }
    // The caller owns the pin, and destroying the returned pointer closes it. The default rate of
    // 48000 is the top of the pin's range. A failed open is reported but still returns, with an
    // empty pointer.
    std::unique_ptr<UserFile> open_pin(ULONG pin, ULONG rate = 48000) {
        std::unique_ptr<UserFile> f;
        EXPECT_EQ(open(pin_name(pin, wave_format(rate)), &f), STATUS_SUCCESS);
        return f;
    }
    // A property request with out_len bytes of output (value: what they
    // hold before); the bytes after the buffer must stay untouched.
    Reply request(UserFile& f, ULONG code, const std::vector<UCHAR>& in, ULONG out_len,
                  const std::vector<UCHAR>& value = {}) {
        // value may be at most out_len bytes: anything longer would run into the guard bytes and
        // be reported as an overrun of the driver.
        std::vector<UCHAR> buffer(out_len + kGuard, 0xCD);
        std::copy(value.begin(), value.end(), buffer.begin());
        std::vector<UCHAR> input = in;
        UserIo io;
        io.code = code;
        io.in = input.data();
        io.in_length = ULONG(input.size());
        // The vector is not empty even when out_len is 0, because of the guard bytes, so the null
        // pointer of a size query has to be given explicitly.
        io.out = out_len ? buffer.data() : nullptr;
        io.out_length = out_len;
        ULONG_PTR info = 0;
        // Members in a braced initialiser are evaluated from left to right, so user_io() has
        // filled info before it is copied into the second member. Swapping the two members of
        // Reply would store the 0 from before the call.
        Reply r{kernel::io::user_io(f, io, &info), info, {}};
        for (size_t i = out_len; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCD) << "guard byte " << i - out_len;
        buffer.resize(out_len);
        r.out = buffer;
        return r;
    }
    // Copies the object as it lies in memory, padding included, so T must be trivially copyable.
    template <class T>
    static std::vector<UCHAR> bytes(const T& v) {
        std::vector<UCHAR> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    }
    static std::vector<UCHAR> prop(const GUID& set, ULONG id, ULONG flags) { return bytes(KSPROPERTY{set, id, flags}); }
    // The property protocol carries the value of a set in the output buffer, while the input
    // buffer holds only the KSPROPERTY that names it. The state is therefore passed as the initial
    // contents of the output.
    Reply set_state(UserFile& pin, KSSTATE s) {
        return request(pin, IOCTL_KS_PROPERTY, prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                                       KSPROPERTY_TYPE_SET), sizeof s, bytes(s));
    }
    // request() sizes out to the length asked for even on failure, so the copy below stays within
    // bounds and a failed get shows as a test failure, not as a bad read.
    KSAUDIO_POSITION position(UserFile& pin) {
        Reply r = request(pin, IOCTL_KS_PROPERTY,
                          prop(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET),
                          sizeof(KSAUDIO_POSITION));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        KSAUDIO_POSITION p{};
        std::memcpy(&p, r.out.data(), sizeof p);
        return p;
    }
    // One packet of n bytes; returns DataUsed.
    ULONG packet(UserFile& pin, bool write, std::vector<UCHAR>* data) {
        // Header and data travel in one buffer, the data directly behind the header. FrameExtent
        // counts the data alone: a packet of 48 bytes makes a request of sizeof h + 48.
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = ULONG(data->size());
        std::vector<UCHAR> value = bytes(h);
        value.insert(value.end(), data->begin(), data->end());
        Reply r = request(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, {}, ULONG(value.size()), value);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        // The answer comes back in the same header, so it is read again from the output; the
        // result says how many of the bytes were taken or delivered.
        std::memcpy(&h, r.out.data(), sizeof h);
        // The whole data area is copied back, also beyond DataUsed. A test may look only at the
        // first DataUsed bytes for captured data.
        if (!write) std::copy(r.out.begin() + sizeof h, r.out.end(), data->begin());
        return h.DataUsed;
    }
    // Takes an offset within the 64-byte ring, not a stream total, and then requests service so
    // that the port looks at it. The advance is the distance modulo 64: from 40 to 8 counts as 32
    // bytes. A full turn in one call would look like no movement, so longer distances need several
    // calls.
    void move_to(ULONG position) {
        log.position = position;
        log.group->RequestService();
    }

    // Handed to the miniport by address, so it is the view both sides share: tests read the open
    // streams, states and DMA bytes from it and set the position in it.
    StreamLog log;
    std::u16string link;

private:
    PPORT port_ = nullptr;
    std::unique_ptr<UserFile> filter_;
};

// Every refusal in the table must leave log.open at 0: a rejected connection may not leave a
// stream behind in the miniport. Only after that are good opens tried, which then count from zero.
TEST_F(KsTest, PinOpensOnlyWithAFormatInItsRangesAndOnceAtATime) {
    std::unique_ptr<UserFile> f;
    KSPIN_CONNECT c{};
    std::vector<UCHAR> truncated(sizeof c);  // a connection without its format
    std::u16string no_format = u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";
    // The structure's bytes are appended as UTF-16 units, hence half the count. The count must be
    // explicit, because the zero units inside would end an ordinary string.
    no_format.append(reinterpret_cast<const char16_t*>(truncated.data()), truncated.size() / 2);
    const struct {
        const char* what;
        std::u16string rest;
        NTSTATUS status;
    } refused[] = {
        {"a rate above the range", pin_name(0, wave_format(96000)), STATUS_NO_MATCH},
        {"three channels", pin_name(0, wave_format(48000, 3)), STATUS_NO_MATCH},
        {"8 bits", pin_name(0, wave_format(48000, 2, 8)), STATUS_NO_MATCH},
        {"another interface", pin_name(0, wave_format(48000), KSMEDIUMSETID_Standard), STATUS_NO_MATCH},
        {"the bridge pin", pin_name(1, wave_format(48000)), STATUS_INVALID_DEVICE_REQUEST},
        {"a pin that does not exist", pin_name(3, wave_format(48000)), STATUS_INVALID_PARAMETER},
        {"no format", no_format, STATUS_INVALID_PARAMETER},
        {"another name", u"\\{00000000-0000-0000-0000-000000000000}", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(open(r.rest, &f), r.status);
        EXPECT_EQ(log.open, 0);
    }
    auto render = open_pin(0, 44100);
    ASSERT_TRUE(render);
    EXPECT_EQ(log.open, 1);
    EXPECT_EQ(open(pin_name(0, wave_format(48000)), &f), STATUS_DEVICE_BUSY);  // one instance
    // Pin 2 counts its instances apart from pin 0, so it opens although pin 0 is in use. log.open
    // then goes from 1 to 2, and back to 1 when the render pin closes.
    auto capture = open_pin(2);
    EXPECT_EQ(log.open, 2);
    render.reset();
    EXPECT_EQ(log.open, 1);
    // The returned pointer is a temporary, so this pin is closed again at the end of the
    // statement.
    EXPECT_TRUE(open_pin(0));  // free again
}

TEST_F(KsTest, StateChangesWalkEveryStepAndClosingStopsTheStream) {
    auto pin = open_pin(0);
    ASSERT_EQ(set_state(*pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    // One request from STOP to RUN must reach the miniport as three single steps; it is not to see
    // a jump over ACQUIRE or PAUSE.
    EXPECT_EQ(log.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    Reply got = request(*pin, IOCTL_KS_PROPERTY,
                        prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET), 4);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.out, bytes(KSSTATE_RUN));
    ASSERT_EQ(set_state(*pin, KSSTATE_PAUSE).status, STATUS_SUCCESS);
    // KSSTATE ends at RUN, which is 3. The refused value must also leave the stream in PAUSE,
    // which the walk recorded on closing confirms, as it begins with ACQUIRE.
    EXPECT_EQ(set_state(*pin, KSSTATE(7)).status, STATUS_INVALID_PARAMETER);
    // Cleared so that the next comparison holds only the steps made by the close: from PAUSE down
    // through ACQUIRE to STOP.
    log.states.clear();
    pin.reset();  // closed while paused
    EXPECT_EQ(log.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(log.open, 0);
}

// Follows one stream through a 64-byte ring with a byte pattern in which stream byte k has the
// value k + 1. A misplaced byte is therefore visible by its value, and none of the bytes used here
// is 0, which is left to mean silence.
TEST_F(KsTest, RenderPacketsFillTheCyclicBufferAcrossItsWrapAheadOfThePosition) {
    auto pin = open_pin(0);
    ASSERT_EQ(set_state(*pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    auto ramp = [](UCHAR from, size_t n) {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = UCHAR(from + i);
        return v;
    };
    auto a = ramp(1, 48);
    EXPECT_EQ(packet(*pin, true, &a), 48u);
    auto b = ramp(49, 32);
    // With 48 bytes queued and nothing played, 64 - 48 = 16 fit. The values 49 to 64 go in and the
    // rest is cut off, so the next packet continues with 65.
    EXPECT_EQ(packet(*pin, true, &b), 16u);  // the buffer holds 64
    move_to(40);                               // 40 bytes played
    auto c = ramp(65, 48);
    // 64 bytes were written and 40 played, leaving 24 queued and 40 free. The write end moves from
    // 64 to 104, and the last 8 of the 48 bytes are not taken.
    EXPECT_EQ(packet(*pin, true, &c), 40u);  // up to one buffer ahead of 40
    const std::vector<UCHAR>& ring = log.dma->bytes;
    for (ULONG at = 0; at < 64; ++at) {
        // Stream bytes 40..103 sit at (byte % 64); byte k holds k + 1.
        const ULONG k = at >= 40 ? at : at + 64;
        // For example ring[40] still holds stream byte 40, value 41, while ring[0] has been
        // overwritten by stream byte 64, value 65.
        EXPECT_EQ(ring[at], UCHAR(k + 1)) << at;
    }
    KSAUDIO_POSITION p = position(*pin);
    EXPECT_EQ(p.PlayOffset, 40u);
    EXPECT_EQ(p.WriteOffset, 104u);
    // The position comes round twice more without data: underrun, silence.
    move_to(8);   // 72
    // From 40 to 8 is 32 bytes, from 8 to 48 another 40, which gives 112 and passes the write end
    // at 104. A single move from 40 to 48 would have counted as only 8 bytes.
    move_to(48);  // 112: past what was written
    p = position(*pin);
    EXPECT_EQ(p.PlayOffset, 112u);
    // On an underrun the write offset is pulled along to the play offset, so the next packet would
    // be placed from the current position and not in the past.
    EXPECT_EQ(p.WriteOffset, 112u);
    for (ULONG at = 0; at < 64; ++at) EXPECT_EQ(ring[at], 0) << at;
    // STOP starts the stream again at the buffer's beginning.
    ASSERT_EQ(set_state(*pin, KSSTATE_STOP).status, STATUS_SUCCESS);
    p = position(*pin);
    EXPECT_EQ(p.PlayOffset, 0u);
    EXPECT_EQ(p.WriteOffset, 0u);
}

TEST_F(KsTest, CapturePacketsTakeWhatTheStreamWroteAndLoseWhatWasOverwritten) {
    auto pin = open_pin(2);
    ASSERT_EQ(set_state(*pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    // The ring gets its contents by hand in place of a device; each byte equals its offset, so the
    // data read can be checked by index.
    for (ULONG i = 0; i < 64; ++i) log.dma->bytes[i] = UCHAR(i);
    move_to(24);
    std::vector<UCHAR> got(40, 0xFF);
    // 40 bytes are asked for but only 24 have been captured; the packet completes with what there
    // is.
    ASSERT_EQ(packet(*pin, false, &got), 24u);
    for (ULONG i = 0; i < 24; ++i) EXPECT_EQ(got[i], i);
    move_to(16);  // 80 captured: 56 unread
    // The moves add 56 and then 48 bytes, 24 to 80 to 128. That leaves 104 unread bytes in a ring
    // of 64, so the oldest 40 are lost.
    move_to(0);   // 128: the unread bytes of 24..63 were overwritten, 64..127 remain
    std::vector<UCHAR> all(80);
    // There is room for 80 bytes, but only the last 64 still exist. Both offsets then stand at
    // 128, which shows that the lost bytes were skipped and not left pending.
    EXPECT_EQ(packet(*pin, false, &all), 64u);
    KSAUDIO_POSITION p = position(*pin);
    EXPECT_EQ(p.PlayOffset, 128u);
    EXPECT_EQ(p.WriteOffset, 128u);
}

// Property requests by property, verb and output size; nothing is written
// past the buffer (request() checks the guard bytes). An empty buffer learns
// the size (a warning, so the size comes back); a short one is an error,
// whose Information the I/O manager does not hand back.
TEST_F(KsTest, PropertiesAnswerByVerbAndBufferSize) {
    // Template for the volume requests. The lambda below copies it and fills in verb, node and
    // channel, so one row of the table can vary one of these and keep the rest valid.
    KSNODEPROPERTY_AUDIO_CHANNEL volume{};
    volume.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0};
    volume.NodeProperty.NodeId = 0;
    volume.Channel = 1;
    auto node = [&](ULONG verb, ULONG node_id = 0, LONG channel = 1) {
        KSNODEPROPERTY_AUDIO_CHANNEL v = volume;
        v.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
        v.NodeProperty.NodeId = node_id;
        v.Channel = channel;
        return bytes(v);
    };
    KSP_PIN pin_request{{KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET}, 0, 0};
    KSP_PIN ranges_request{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, 2, 0};
    // Pin 2 has one data range, so its full answer is the header plus one range. The rows below
    // step through the sizes: 4 bytes get the total size, 8 the header, one byte short of
    // everything still only the header.
    constexpr ULONG kRangesSize = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
    // One row is one request on the filter. out_len is the buffer offered and info the count
    // expected back, which may be smaller than the buffer, or larger when an empty buffer asks for
    // the size.
    const struct {
        const char* what;
        std::vector<UCHAR> in;
        ULONG out_len;
        NTSTATUS status;
        ULONG_PTR info;
    } cases[] = {
        {"volume get, no buffer", node(KSPROPERTY_TYPE_GET), 0, STATUS_BUFFER_OVERFLOW, 4},
        {"volume get, 2 bytes", node(KSPROPERTY_TYPE_GET), 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume get", node(KSPROPERTY_TYPE_GET), 4, STATUS_SUCCESS, 4},
        {"volume get, large buffer", node(KSPROPERTY_TYPE_GET), 32, STATUS_SUCCESS, 4},
        {"volume get, channel 2", node(KSPROPERTY_TYPE_GET, 0, 2), 4, STATUS_INVALID_PARAMETER, 0},
        {"volume get, no such node", node(KSPROPERTY_TYPE_GET, 5), 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"volume support, no buffer", node(KSPROPERTY_TYPE_BASICSUPPORT), 0, STATUS_BUFFER_OVERFLOW, 40},
        {"volume support, flags", node(KSPROPERTY_TYPE_BASICSUPPORT), 4, STATUS_SUCCESS, 4},
        {"volume support, description", node(KSPROPERTY_TYPE_BASICSUPPORT), 40, STATUS_SUCCESS, 40},
        {"cpu resources set: not a verb it has",
         [&] {
             auto v = node(KSPROPERTY_TYPE_SET);
             // The KSPROPERTY lies at the very start of the node request, so the property can be
             // exchanged in place while node, channel and verb stay as they were.
             reinterpret_cast<KSPROPERTY*>(v.data())->Id = KSPROPERTY_AUDIO_CPU_RESOURCES;
             return v;
         }(),
         4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"two verbs at once", node(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), 4, STATUS_INVALID_PARAMETER, 0},
        {"a short request", std::vector<UCHAR>(20), 4, STATUS_INVALID_BUFFER_SIZE, 0},
        {"pin types", prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), 4, STATUS_SUCCESS, 4},
        {"pin types, set", prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_SET), 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"pin instances", bytes(pin_request), 8, STATUS_SUCCESS, 8},
        {"pin instances, 7 bytes", bytes(pin_request), 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"pin instances without the pin", prop(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET), 8,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"data ranges, no buffer", bytes(ranges_request), 0, STATUS_BUFFER_OVERFLOW, kRangesSize},
        {"data ranges, the size", bytes(ranges_request), 4, STATUS_SUCCESS, 4},
        {"data ranges, the header", bytes(ranges_request), 8, STATUS_SUCCESS, 8},
        {"data ranges, the header only", bytes(ranges_request), kRangesSize - 1, STATUS_SUCCESS, 8},
        {"data ranges", bytes(ranges_request), kRangesSize, STATUS_SUCCESS, kRangesSize},
        {"topology connections", prop(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET), 40,
         STATUS_SUCCESS, 8 + 2 * sizeof(KSTOPOLOGY_CONNECTION)},
        {"an unknown set", prop(KSEVENTSETID_AudioControlChange, 0, KSPROPERTY_TYPE_GET), 8, STATUS_NOT_FOUND, 0},
        {"a pin property on the filter", prop(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                              KSPROPERTY_TYPE_GET), 4, STATUS_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = request(filter(), IOCTL_KS_PROPERTY, c.in, c.out_len);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.info, c.info);
    }
    // What the answers hold.
    Reply ranges = request(filter(), IOCTL_KS_PROPERTY, bytes(ranges_request), kRangesSize);
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, ranges.out.data(), sizeof head);
    // Size covers the header as well as the ranges behind it, so a client can allocate exactly
    // this much.
    EXPECT_EQ(head.Size, kRangesSize);
    EXPECT_EQ(head.Count, 1u);
    KSDATARANGE_AUDIO range;
    std::memcpy(&range, ranges.out.data() + sizeof head, sizeof range);
    EXPECT_EQ(range.MaximumSampleFrequency, 48000u);
    // Held open for the rest of the test: the instance count below must see it, and the last
    // request goes through it.
    auto open = open_pin(0);
    Reply instances = request(filter(), IOCTL_KS_PROPERTY, bytes(pin_request), 8);
    // One instance possible and one current, the latter being the pin just opened.
    EXPECT_EQ(instances.out, bytes(KSPIN_CINSTANCES{1, 1}));
    // A set reaches the handler with its channel; a get reads it back.
    const LONG v = -6 << 16;
    // Levels are in 1/65536 dB, so -6 dB is -393216. The request names channel 1, and only that
    // channel's value may change.
    ASSERT_EQ(request(filter(), IOCTL_KS_PROPERTY, node(KSPROPERTY_TYPE_SET), 4, bytes(v)).status, STATUS_SUCCESS);
    EXPECT_EQ(g_volume[1], v);
    EXPECT_EQ(g_volume[0], 0);
    EXPECT_EQ(request(*open, IOCTL_KS_PROPERTY, node(KSPROPERTY_TYPE_GET), 4).out, bytes(v));  // also on the pin
}

TEST_F(KsTest, DataIntersectionAsksTheMiniportForEachClientRange) {
    // Lays out the request as the protocol wants it: the pin, then a header with total size and
    // count, then the client's ranges back to back. Size counts the header too but not the KSP_PIN
    // in front.
    auto ask = [&](std::vector<KSDATARANGE_AUDIO> client, ULONG out_len) {
        KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
        std::vector<UCHAR> in = bytes(p);
        const KSMULTIPLE_ITEM head{ULONG(sizeof head + client.size() * sizeof(KSDATARANGE_AUDIO)), ULONG(client.size())};
        auto h = bytes(head);
        in.insert(in.end(), h.begin(), h.end());
        for (const auto& r : client) {
            auto b = bytes(r);
            in.insert(in.end(), b.begin(), b.end());
        }
        return request(filter(), IOCTL_KS_PROPERTY, in, out_len);
    };
    // The client's lowest rate, 96000, lies above the pin's highest, 48000, so the two ranges
    // share no rate.
    EXPECT_EQ(ask({pcm_range(96000, 192000)}, 88).status, STATUS_NO_MATCH);
    Reply sized = ask({pcm_range(8000, 44100)}, 0);
    EXPECT_EQ(sized.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sized.info, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    // The first range cannot match, so success proves that the search goes on to the second. The
    // rate chosen there is 44100, the highest that the client's range and the pin's have in
    // common.
    Reply r = ask({pcm_range(96000, 192000), pcm_range(8000, 44100)}, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEX f;
    std::memcpy(&f, r.out.data(), sizeof f);
    EXPECT_EQ(f.WaveFormatEx.nSamplesPerSec, 44100u);
    // The answer opens the pin.
    std::unique_ptr<UserFile> pin;
    EXPECT_EQ(open(pin_name(0, r.out), &pin), STATUS_SUCCESS);
    // A client list longer than the request is refused.
    KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
    std::vector<UCHAR> in = bytes(p);
    // The header claims 500 bytes, but the request ends right behind it. The port has to compare
    // Size with the real input length before it reads a range.
    auto h = bytes(KSMULTIPLE_ITEM{500, 1});
    in.insert(in.end(), h.begin(), h.end());
    EXPECT_EQ(request(filter(), IOCTL_KS_PROPERTY, in, 88).status, STATUS_INVALID_PARAMETER);
}

}  // namespace

// ---------------------------------------------------------------- events

// A client process whose handles the test names: 0x100 + 4k an event whose
// sets are counted; 0x200 a mutex; 0x204 an event without EVENT_MODIFY_STATE.
class KsEventTest : public KsTest {
protected:
    // Valid event handles run from 0x100 in steps of 4, one for each counter in sets_: 0x100,
    // 0x104, 0x108 and 0x10C. The two special handles lie above that range.
    static constexpr uintptr_t kEvents = 0x100, kMutex = 0x200, kNoModify = 0x204;
    // The kernel's hold on one of the client's events.
    struct Counter final : kernel::UserEvent {
        std::atomic<int>* sets;
        std::atomic<int>* held;
        // held counts the live objects: up in the constructor, down in the destructor. It is zero
        // again only when every reference the resolver handed out has been destroyed.
        Counter(std::atomic<int>* s, std::atomic<int>* h) : sets(s), held(h) { ++*held; }
        ~Counter() override { --*held; }
        void set() override { ++*sets; }
    };
    void SetUp() override {
        KsTest::SetUp();
        client_ = kernel::create_hosted_process(u"client");
        // Stands in for the client's handle table. The object is handed out only for a good event
        // handle. For kNoModify the answer depends on the access asked for, so the denial is seen
        // only if the port really asks for EVENT_MODIFY_STATE.
        client_->set_event_resolver([this](HANDLE h, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) {
            const auto v = reinterpret_cast<uintptr_t>(h);
            if (v == kMutex) return STATUS_OBJECT_TYPE_MISMATCH;
            if (v == kNoModify) return (desired & EVENT_MODIFY_STATE) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
            // Refuses handles outside the counters' range, handles that are not multiples of 4 and
            // those a test has put in closed_. What remains maps to an index: 0x108 gives (0x108 -
            // 0x100) / 4 = 2.
            if (v < kEvents || v >= kEvents + 4 * std::size(sets_) || v % 4 || closed_.count(v))
                return STATUS_INVALID_HANDLE;
            *out = std::make_unique<Counter>(&sets_[(v - kEvents) / 4], &held_);
            return STATUS_SUCCESS;
        });
    }
    // The resolver captures this fixture and its counters, so the process is ended while they
    // still exist, and before the base class closes the filter.
    void TearDown() override {
        client_->terminate();
        client_.reset();
        KsTest::TearDown();
    }
    // Every reference on the client's events ended, every entry freed.
    void ExpectNothingHeld() {
        // Two separate leaks are looked for: a reference on a client's event that was not dropped,
        // and a list entry that was not returned to the pool.
        EXPECT_EQ(held_.load(), 0);
        EXPECT_EQ(kernel::pool::live_count(kernel::pool_tag("PcEv")), 0u);
    }
    static HANDLE event(int k) { return reinterpret_cast<HANDLE>(kEvents + 4 * uintptr_t(k)); }
    int sets(int k) const { return sets_[k].load(); }

    // An event request from the client process (its buffers are its memory).
    NTSTATUS event_request(UserFile& f, ULONG code, std::vector<UCHAR> in, std::vector<UCHAR> out) {
        // The vectors are this call's own copies, and the windows open them as client memory for
        // its duration. They die on return, so an enabled event cannot depend on the client's
        // buffer afterwards; a later disable finds it by the handle in fresh data.
        auto in_window = in.empty() ? nullptr : client_->open_window(in.data(), in.size(), false);
        auto out_window = out.empty() ? nullptr : client_->open_window(out.data(), out.size(), true);
        // Runs as the client process, so that the handle inside the event data is looked up by
        // this client's resolver.
        return kernel::run_in_process(*client_, [&] {
            UserIo io;
            io.code = code;
            io.in = in.empty() ? nullptr : in.data();
            io.in_length = ULONG(in.size());
            io.out = out.empty() ? nullptr : out.data();
            io.out_length = ULONG(out.size());
            ULONG_PTR info = 0;
            return kernel::io::user_io(f, io, &info);
        });
    }
    static std::vector<UCHAR> node_event(ULONG node, ULONG verb = KSEVENT_TYPE_ENABLE,
                                         const GUID& set = KSEVENTSETID_AudioControlChange) {
        return bytes(KSE_NODE{{set, KSEVENT_CONTROL_CHANGE, verb | KSEVENT_TYPE_TOPOLOGY}, node, 0});
    }
    static std::vector<UCHAR> position_event() {
        return bytes(KSEVENT{KSEVENTSETID_LoopedStreaming, KSEVENT_LOOPEDSTREAMING_POSITION, KSEVENT_TYPE_ENABLE});
    }
    static std::vector<UCHAR> data(HANDLE h, ULONG type = KSEVENTF_EVENT_HANDLE) {
        KSEVENTDATA d{};
        d.NotificationType = type;
        d.EventHandle.Event = h;
        return bytes(d);
    }
    // The target position follows the common event data. A buffer from data() is therefore too
    // short for a position event, which the table of refusals uses.
    static std::vector<UCHAR> position_data(HANDLE h, ULONGLONG at) {
        LOOPEDSTREAMING_POSITION_EVENT_DATA d{};
        d.KsEventData.NotificationType = KSEVENTF_EVENT_HANDLE;
        d.KsEventData.EventHandle.Event = h;
        d.Position = at;
        return bytes(d);
    }
    NTSTATUS enable(UserFile& f, std::vector<UCHAR> in, std::vector<UCHAR> out) {
        return event_request(f, IOCTL_KS_ENABLE_EVENT, std::move(in), std::move(out));
    }
    // Here the event data goes in the input buffer; for enable() it is the output buffer, since
    // the input holds the KSEVENT.
    NTSTATUS disable(UserFile& f, HANDLE h) { return event_request(f, IOCTL_KS_DISABLE_EVENT, data(h), {}); }
    // Matches by set, event id and node, not by pin: FALSE and -1 leave the pin out of it. Events
    // enabled through a pin and through the filter are thus both reached.
    void control_change(ULONG node, ULONG id = KSEVENT_CONTROL_CHANGE) {
        g_events.port->GenerateEventList(&KSEVENTSETID_AudioControlChange, id, FALSE, ULONG(-1), TRUE, node);
    }

    std::set<uintptr_t> closed_;

private:
    std::shared_ptr<kernel::HostedProcess> client_;
    // The resolver takes its upper limit from this array's size, so adding counters adds valid
    // handles. Beyond 64 of them the range would reach kMutex at 0x200.
    std::atomic<int> sets_[4] = {};
    std::atomic<int> held_{0};
};

TEST_F(KsEventTest, EventRequestsAreCheckedBeforeAnyEventIsReferenced) {
    auto pin = open_pin(0);
    // This handle would be a good one by its value; only its entry here makes the resolver refuse
    // it.
    closed_.insert(uintptr_t(event(3)));
    // Cuts a well-formed structure down to size bytes, so that the length is the only thing wrong
    // with the request.
    auto with = [](std::vector<UCHAR> v, size_t size) {
        v.resize(size);
        return v;
    };
    const struct {
        const char* what;
        bool on_pin;
        ULONG code;
        std::vector<UCHAR> in, out;
        NTSTATUS status;
    } cases[] = {
        {"a short event", true, IOCTL_KS_ENABLE_EVENT, with(node_event(0), 16), data(event(0)),
         STATUS_INVALID_BUFFER_SIZE},
        {"a node event without its node", true, IOCTL_KS_ENABLE_EVENT, with(node_event(0), sizeof(KSEVENT)),
         data(event(0)), STATUS_INVALID_BUFFER_SIZE},
        {"two verbs", true, IOCTL_KS_ENABLE_EVENT, node_event(0, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT),
         data(event(0)), STATUS_INVALID_PARAMETER},
        {"an unknown set", true, IOCTL_KS_ENABLE_EVENT, node_event(0, KSEVENT_TYPE_ENABLE, KSPROPSETID_Audio),
         data(event(0)), STATUS_NOT_FOUND},
        {"no such node", true, IOCTL_KS_ENABLE_EVENT, node_event(5), data(event(0)), STATUS_INVALID_DEVICE_REQUEST},
        {"no event data", true, IOCTL_KS_ENABLE_EVENT, node_event(0), {}, STATUS_INVALID_BUFFER_SIZE},
        {"short event data", true, IOCTL_KS_ENABLE_EVENT, node_event(0), with(data(event(0)), 16),
         STATUS_INVALID_BUFFER_SIZE},
        {"a position without its position", true, IOCTL_KS_ENABLE_EVENT, position_event(), data(event(0)),
         STATUS_INVALID_BUFFER_SIZE},
        {"a position event on the filter", false, IOCTL_KS_ENABLE_EVENT, position_event(),
         position_data(event(0), 8), STATUS_NOT_FOUND},
        {"a semaphore", true, IOCTL_KS_ENABLE_EVENT, node_event(0), data(event(0), KSEVENTF_SEMAPHORE_HANDLE),
         STATUS_NOT_SUPPORTED},
        {"an unknown notification", true, IOCTL_KS_ENABLE_EVENT, node_event(0), data(event(0), 7),
         STATUS_INVALID_PARAMETER},
        {"no such handle", true, IOCTL_KS_ENABLE_EVENT, node_event(0), data(reinterpret_cast<HANDLE>(0x80)),
         STATUS_INVALID_HANDLE},
        {"a closed handle", true, IOCTL_KS_ENABLE_EVENT, node_event(0), data(event(3)), STATUS_INVALID_HANDLE},
        {"a mutex", true, IOCTL_KS_ENABLE_EVENT, node_event(0), data(reinterpret_cast<HANDLE>(kMutex)),
         STATUS_OBJECT_TYPE_MISMATCH},
        {"no right to set it", false, IOCTL_KS_ENABLE_EVENT, node_event(0), data(reinterpret_cast<HANDLE>(kNoModify)),
         STATUS_ACCESS_DENIED},
        {"basic support", true, IOCTL_KS_ENABLE_EVENT, node_event(0, KSEVENT_TYPE_BASICSUPPORT), {}, STATUS_SUCCESS},
        {"a short disable", true, IOCTL_KS_DISABLE_EVENT, with(data(event(0)), 8), {}, STATUS_INVALID_BUFFER_SIZE},
        {"disabling what was never enabled", true, IOCTL_KS_DISABLE_EVENT, data(event(0)), {}, STATUS_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(event_request(c.on_pin ? *pin : filter(), c.code, c.in, c.out), c.status);
    }
    // No refused request may get as far as the miniport's add handler. The one support call comes
    // from the basic-support row, which succeeds without any event data.
    EXPECT_EQ(g_events.adds, 0);
    EXPECT_EQ(g_events.supports, 1);
    ExpectNothingHeld();
}

TEST_F(KsEventTest, AControlChangeSetsTheEventsOfItsNodeUntilTheyAreDisabled) {
    auto pin = open_pin(0);
    ASSERT_EQ(enable(*pin, node_event(0), data(event(0))), STATUS_SUCCESS);
    ASSERT_EQ(enable(filter(), node_event(0), data(event(1))), STATUS_SUCCESS);
    // Same node and same pin as event 0, but one-shot, so the changes below show the difference
    // between the two kinds.
    ASSERT_EQ(enable(*pin, node_event(0, KSEVENT_TYPE_ONESHOT), data(event(2))), STATUS_SUCCESS);
    EXPECT_EQ(g_events.adds, 3);
    control_change(0);
    EXPECT_EQ(sets(0), 1);
    EXPECT_EQ(sets(1), 1);
    EXPECT_EQ(sets(2), 1);
    control_change(0);
    control_change(1);                      // another node
    control_change(0, KSEVENT_CONTROL_CHANGE + 1);  // another event of the set
    EXPECT_EQ(sets(0), 2);
    EXPECT_EQ(sets(2), 1) << "a one-shot event is set once";
    // Disabled: taken off the port's list, the miniport told, the reference gone.
    ASSERT_EQ(disable(*pin, event(0)), STATUS_SUCCESS);
    EXPECT_EQ(disable(*pin, event(0)), STATUS_NOT_FOUND);
    // Only the explicit disable counts so far. The one-shot event has already been set, yet
    // setting it did not remove it.
    EXPECT_EQ(g_events.removes, 1);
    control_change(0);
    EXPECT_EQ(sets(0), 2);
    // Node 0 has changed three times by now, and disabling the pin's event left the filter's
    // untouched.
    EXPECT_EQ(sets(1), 3);
    // Closing the pin ends its events; the filter's stay until its close
    // (or a disable of all of them, an empty request).
    pin.reset();
    // The second removal is the one-shot event, which stayed on the list after it was set and is
    // taken off by the close of its pin.
    EXPECT_EQ(g_events.removes, 2);
    control_change(0);
    EXPECT_EQ(sets(1), 4);
    EXPECT_EQ(event_request(filter(), IOCTL_KS_DISABLE_EVENT, {}, {}), STATUS_SUCCESS);
    EXPECT_EQ(g_events.removes, 3);
    control_change(0);
    EXPECT_EQ(sets(1), 4);
    ExpectNothingHeld();
}

TEST_F(KsEventTest, APositionEventIsSetOnceWhenTheStreamPassesIt) {
    auto pin = open_pin(0);
    // Targets are stream totals, not ring offsets, so 100 and 200 lie beyond the 64-byte buffer
    // and are reached only after one or more wraps.
    ASSERT_EQ(enable(*pin, position_event(), position_data(event(0), 100)), STATUS_SUCCESS);
    ASSERT_EQ(enable(*pin, position_event(), position_data(event(1), 200)), STATUS_SUCCESS);
    ASSERT_EQ(enable(*pin, position_event(), position_data(event(2), 0)), STATUS_SUCCESS);
    EXPECT_EQ(sets(2), 1) << "a position reached already is set at once";
    ASSERT_EQ(set_state(*pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    move_to(40);  // 40 bytes played
    move_to(0);   // 64
    EXPECT_EQ(sets(0), 0);
    move_to(40);  // 104
    // The position goes from 64 to 104 and steps over 100 without stopping on it, so the event
    // must be set on passing, not on an exact match.
    EXPECT_EQ(sets(0), 1);
    move_to(0);  // 128
    move_to(40);  // 168
    // The stream has gone further, to 168, and the event is still counted once: a position that
    // has been passed is not reported again at later services.
    EXPECT_EQ(sets(0), 1);
    EXPECT_EQ(position(*pin).PlayOffset, 168u);
    // The stream is at 168, short of the target 200. The two moves that follow take it to 232,
    // past the target, with the event gone.
    ASSERT_EQ(disable(*pin, event(1)), STATUS_SUCCESS);
    move_to(0);   // 192
    move_to(40);  // 232
    EXPECT_EQ(sets(1), 0) << "disabled before the stream got there";
    EXPECT_EQ(g_events.adds, 0) << "the port's own event";
    pin.reset();  // with two events enabled
    ExpectNothingHeld();
}
