// The ASIO engine streaming on started cards, driven as the ASIO library
// drives it: INIT with device ids, CREATE_BUFFERS, START, the buffer-switch
// messages of pending reads, STOP, DISPOSE, EXIT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "asio/asio_clocks.h"
#include "asio/asio_engine.h"
#include "asio/asio_internal.h"
#include "driver_machine.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "mixer/mixer.h"
#include "pair/pair.h"
#include "ports/wave_miniport.h"
#include "support/asio_user.h"
#include "tavrinzx8/asio_device.h"
#include "win32/rtlerror.h"

namespace {

using asio_user::Read;
using asio_user::ReadEnd;

ULONG UserError(NTSTATUS s) { return RtlNtStatusToDosError(s); }

// Started cards with their ASIO devices and one client process.
class Stream {
public:
    explicit Stream(unsigned cards = 1, HandStart how = {}) {
        for (unsigned slot = 0; slot < cards; ++slot) EXPECT_NE(m.plug_started(slot, 0x4780, -1, how), nullptr);
        app = kernel::create_process(u"asiohost.exe");
    }

    std::unique_ptr<kernel::io::UserFile> open() { return asio_user::Open(*app); }
    NTSTATUS call(kernel::io::UserFile& f, ULONG fn, const void* in, ULONG inLength, void* out, ULONG outLength,
                  ULONG_PTR* info = nullptr) {
        return asio_user::Call(*app, f, fn, in, inLength, out, outLength, info);
    }
    NTSTATUS call(kernel::io::UserFile& f, ULONG fn, uint64_t client) { return call(f, fn, &client, 8, nullptr, 0); }
    Read read(kernel::io::UserFile& f) { return asio_user::IssueRead(*app, f, sizeof(ASIO_SWITCH_MSG)); }
    uint64_t open_client(kernel::io::UserFile& f) { return asio_user::OpenClient(*app, f); }
    static std::vector<UCHAR> init_request(uint64_t client, const std::vector<uint32_t>& ids, uint32_t emulate = 0) {
        return asio_user::InitRequest(client, ids, 15, 0x1000, emulate);
    }

    DriverMachine m;
    std::shared_ptr<kernel::LocalProcess> app;
};

// The device id of a pair.
uint32_t IdOf(const CHANNEL_PAIR* pair) {
    const ASIO_DEVICE* d = asio_user::DeviceOfPair(pair);
    return d ? d->DeviceId : 0;
}
// The first channel of a pair of a fixed selection: its channels are
// numbered per direction in the order of its devices, two each.
ULONG FirstChannelIn(const std::vector<const CHANNEL_PAIR*>& selected, const CHANNEL_PAIR* pair) {
    ULONG ch = 0;
    for (const CHANNEL_PAIR* p : selected) {
        if (p == pair) return ch;
        if (p->Direction == pair->Direction) ch += 2;
    }
    return ~0u;
}

// One client of the stream: its handle, its session's state, its reads.
struct Client {
    Stream& s;
    std::unique_ptr<kernel::io::UserFile> f;
    uint64_t handle = 0;
    std::deque<Read> reads;

    explicit Client(Stream& stream) : s(stream), f(stream.open()) { handle = s.open_client(*f); }

    NTSTATUS init(const std::vector<uint32_t>& ids, uint32_t emulate = 0) {
        for (int i = 0; i < 3; ++i) reads.push_back(s.read(*f));
        auto r = Stream::init_request(handle, ids, emulate);
        return s.call(*f, IOCTL_ASIO_INIT, r.data(), static_cast<ULONG>(r.size()), nullptr, 0);
    }
    uint32_t preferred() {
        uint32_t v[4] = {};
        EXPECT_EQ(s.call(*f, IOCTL_ASIO_GET_BUFFER_SIZE, &handle, 8, v, 16), STATUS_SUCCESS);
        return v[2];
    }
    // Buffers for the channels {isInput, channel}.
    NTSTATUS create(std::vector<ASIO_BUFFER_INFO>& infos, uint32_t size) {
        struct {
            uint64_t client;
            int32_t count, size;
        } __attribute__((packed)) in{handle, static_cast<int32_t>(infos.size()), static_cast<int32_t>(size)};
        return s.call(*f, IOCTL_ASIO_CREATE_BUFFERS, &in, 16, infos.data(), static_cast<ULONG>(24 * infos.size()));
    }
    NTSTATUS fn(ULONG code) { return s.call(*f, code, handle); }
    // The next message (the oldest read), its read issued again.
    bool next(ASIO_SWITCH_MSG* msg, int ms = 2000) {
        if (reads.empty() || !reads.front().wait(ms)) return false;
        Read r = reads.front();
        reads.pop_front();
        EXPECT_EQ(r.end->status, STATUS_SUCCESS);
        *msg = r.message();
        s.app->free_user(r.buffer);
        reads.push_back(s.read(*f));
        return r.end->status == STATUS_SUCCESS;
    }
};

ASIO_BUFFER_INFO Channel(bool input, ULONG channel) {
    ASIO_BUFFER_INFO b{};
    b.IsInput = input ? 1 : 0;
    b.ChannelNum = static_cast<int32_t>(channel);
    return b;
}

// A 24-bit sample of the ramp at a frame (distinct per channel).
int32_t Ramp(unsigned channel, uint64_t frame) {
    return static_cast<int32_t>((frame + 1 + channel * 0x10000) & 0x7FFFFF);
}

// The first card's output pair 0 and input pair 0 streamed; the ramp
// written into each half a message names reaches the outputs whole.
TEST(AsioStream, TheLibrarysOrderStreamsOneMessagePerCycleAndARampReachesTheOutputs) {
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    CHANNEL_PAIR* out = FindOutputPair(card, 0);
    CHANNEL_PAIR* in = FindPair(card, PAIR_INPUT, 0);
    ASSERT_TRUE(out && in);
    Client c(s);
    ASSERT_EQ(c.init({IdOf(in), IdOf(out)}), STATUS_SUCCESS);
    EXPECT_TRUE(out->Open && out->AsioOwned && in->Open && in->AsioOwned);
    EXPECT_EQ(card->InUseCount, 2);
    // A size other than the card's present one: the card's ring follows it.
    const uint32_t size = 2048;
    ASSERT_NE(c.preferred(), size);
    // More reads than the library's three: a busy test machine must not
    // make the driver skip a switch.
    for (int i = 0; i < 5; ++i) c.reads.push_back(s.read(*c.f));
    const ULONG oc = FirstChannelIn({in, out}, out), ic = FirstChannelIn({in, out}, in);
    std::vector<ASIO_BUFFER_INFO> infos = {Channel(true, ic), Channel(true, ic + 1), Channel(false, oc),
                                           Channel(false, oc + 1)};
    ASSERT_EQ(c.create(infos, size), STATUS_SUCCESS);
    EXPECT_EQ(card->DmaBlocksMapped, 1);
    EXPECT_EQ(card->PairCounter->BufferLength, 2 * size);
    EXPECT_EQ(c.preferred(), size);
    for (const auto& b : infos) {
        kernel::ViewInfo view{};
        EXPECT_TRUE(s.app->find_view(b.Buffers[0], &view) && view.writable) << b.ChannelNum;
        EXPECT_EQ(b.Buffers[0] > b.Buffers[1] ? b.Buffers[0] - b.Buffers[1] : b.Buffers[1] - b.Buffers[0], 4ull * size)
            << "the halves lie one buffer apart";
    }
    // A second creation without disposal counts its use once.
    ASSERT_EQ(c.create(infos, size), STATUS_SUCCESS);
    EXPECT_EQ(card->DmaBlocksMapped, 1);
    // The channel information shows the channels with buffers.
    ASIO_CHANNEL_INFO_EX ci{};
    ci.Channel = static_cast<int32_t>(oc + 1);
    ASSERT_EQ(s.call(*c.f, IOCTL_ASIO_GET_CHANNEL_INFO, &c.handle, 8, &ci, sizeof ci), STATUS_SUCCESS);
    EXPECT_EQ(ci.IsActive, 1);

    auto* left = reinterpret_cast<int32_t*>(infos[2].Buffers[0]);
    auto* left1 = reinterpret_cast<int32_t*>(infos[2].Buffers[1]);
    auto* right = reinterpret_cast<int32_t*>(infos[3].Buffers[0]);
    auto* right1 = reinterpret_cast<int32_t*>(infos[3].Buffers[1]);
    auto sim = s.m.card(0);
    const uint64_t mark = sim->output_mark(out->FirstChannel);
    sim->output_mark(out->FirstChannel + 1);
    ASSERT_EQ(c.fn(IOCTL_ASIO_START), STATUS_SUCCESS);
    uint64_t written = 0;
    constexpr int kCycles = 40;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASIO_SWITCH_MSG msg;
        ASSERT_TRUE(c.next(&msg)) << "cycle " << cycle;
        ASSERT_EQ(msg.BufferIndex, static_cast<uint32_t>(cycle & 1)) << "cycle " << cycle;
        ASSERT_EQ(+msg.SamplePosition, uint64_t(cycle) * size) << "cycle " << cycle;
        EXPECT_EQ(+msg.Cookie, 0x1122334455667788ull);
        int32_t* l = msg.BufferIndex ? left1 : left;
        int32_t* r = msg.BufferIndex ? right1 : right;
        for (uint32_t k = 0; k < size; ++k, ++written) {
            l[k] = Ramp(0, written);
            r[k] = Ramp(1, written);
        }
    }
    ASSERT_EQ(c.fn(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    EXPECT_EQ(c.reads.front().wait(50), false) << "no message after the stop";
    // The ramp arrives on both channels in the same frame, whole.
    for (unsigned ch = 0; ch < 2; ++ch) {
        const std::vector<int32_t> got = sim->output_since(out->FirstChannel + ch, mark);
        size_t first = 0;
        while (first < got.size() && got[first] != Ramp(ch, 0)) ++first;
        ASSERT_LT(first, got.size()) << "channel " << ch;
        const uint64_t whole = written - 2 * size;  // the last halves may not have played
        ASSERT_GE(got.size() - first, whole);
        for (uint64_t k = 0; k < whole; ++k) ASSERT_EQ(got[first + k], Ramp(ch, k)) << "channel " << ch << " frame " << k;
    }
    ASSERT_EQ(c.fn(IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    EXPECT_EQ(card->DmaBlocksMapped, 0);
    kernel::ViewInfo view{};
    EXPECT_FALSE(s.app->find_view(infos[2].Buffers[0], &view)) << "the views went at the disposal";
    ASSERT_EQ(c.fn(IOCTL_ASIO_EXIT), STATUS_SUCCESS);
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_FALSE(out->Open || out->AsioOwned || in->Open || in->AsioOwned);
    EXPECT_EQ(card->InUseCount, 0);
    ASSERT_EQ(c.fn(IOCTL_ASIO_CLOSE), STATUS_SUCCESS);
    kernel::run_in_process(*s.app, [&] { c.f->close(); });
    for (auto& r : c.reads) {
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.end->status, STATUS_CANCELLED);
    }
    c.f.reset();
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// A client streaming some devices: INIT with their ids, buffers for both
// channels of each, START.
struct Streaming : Client {
    std::vector<ASIO_BUFFER_INFO> infos;
    Streaming(Stream& stream, const std::vector<const CHANNEL_PAIR*>& pairs, uint32_t size, bool start = true,
              uint32_t emulate = 0)
        : Client(stream) {
        std::vector<uint32_t> ids;
        for (const CHANNEL_PAIR* p : pairs) {
            ids.push_back(IdOf(p));
            const ULONG first = FirstChannelIn(pairs, p);
            for (ULONG k = 0; k < 2; ++k) infos.push_back(Channel(p->Direction == PAIR_INPUT, first + k));
        }
        EXPECT_EQ(init(ids, emulate), STATUS_SUCCESS);
        EXPECT_EQ(create(infos, size), STATUS_SUCCESS);
        if (start) {
            EXPECT_EQ(fn(IOCTL_ASIO_START), STATUS_SUCCESS);
        }
    }
    // Stop, dispose, exit, close: the handle goes.
    void finish() {
        EXPECT_EQ(fn(IOCTL_ASIO_STOP), STATUS_SUCCESS);
        EXPECT_EQ(fn(IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
        EXPECT_EQ(fn(IOCTL_ASIO_EXIT), STATUS_SUCCESS);
        EXPECT_EQ(fn(IOCTL_ASIO_CLOSE), STATUS_SUCCESS);
        kernel::run_in_process(*s.app, [&] { f->close(); });
        for (auto& r : reads) r.wait();
        f.reset();
    }
};

// A second client on a card that runs starts at the card's next half 0 and
// then gets its messages in the same DPCs as the first; with the card's
// block interrupts halted its start times out and starts nothing.
TEST(AsioStream, ASecondClientJoinsARunningCardAtItsNextHalfZero) {
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    CHANNEL_PAIR* a = FindOutputPair(card, 0);
    CHANNEL_PAIR* b = FindOutputPair(card, 1);
    ASSERT_TRUE(a && b);
    Streaming first(s, {a}, 512);
    ASIO_SWITCH_MSG msg;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(first.next(&msg));
    {
        Streaming second(s, {b}, 512);
        EXPECT_TRUE(b->Started);
        std::vector<ASIO_SWITCH_MSG> mine, theirs;
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(second.next(&msg)) << i;
            mine.push_back(msg);
            while (first.next(&msg, 2)) theirs.push_back(msg);
        }
        // The first client keeps streaming: take its messages up to the
        // DPC that sent the second client's last one.
        for (int i = 0; i < 64 && (theirs.empty() || theirs.back().InterruptTime < mine.back().InterruptTime); ++i)
            if (first.next(&msg, 100)) theirs.push_back(msg);
        // A message finds no read when this thread was late to queue the
        // next one (an overloaded machine): the buffers it names still
        // follow from its position, which only ever moves on.
        ASSERT_EQ(+mine[0].SamplePosition, 0u) << "the start at half 0";
        ASSERT_EQ(mine[0].BufferIndex, 0u);
        for (size_t i = 0; i < mine.size(); ++i) {
            const uint64_t position = +mine[i].SamplePosition;
            EXPECT_EQ(position % 512, 0u) << i;
            EXPECT_EQ(mine[i].BufferIndex, (position / 512) & 1) << i;
            if (i == 0) continue;  // the start's own message
            EXPECT_GT(position, +mine[i - 1].SamplePosition) << i;
            bool same = false;
            for (const auto& t : theirs)
                same = same || (t.InterruptTime == mine[i].InterruptTime && t.BufferIndex == mine[i].BufferIndex);
            EXPECT_TRUE(same) << "message " << i << " came from a DPC of its own";
        }
        second.finish();
    }
    // Interrupts halted: the alignment waits half a second in vain.
    s.m.card(0)->drop_block_interrupts(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last queued DPCs ran
    {
        Streaming late(s, {b}, 512, false);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(UserError(late.fn(IOCTL_ASIO_START)), 31u) << "258 as user mode sees it";
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
        EXPECT_FALSE(b->Started || b->CounterHeld) << "no pair started";
        EXPECT_FALSE(late.reads.front().end->done.load()) << "no message";
        s.m.card(0)->drop_block_interrupts(false);
        late.finish();
    }
    first.finish();
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_EQ(card->InUseCount, 0);
    EXPECT_EQ(card->DmaBlocksMapped, 0);
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// A streaming client calls OUTPUT_READY and GET_SAMPLE_POSITION at every
// switch while another program holds the driver up: another client's start
// that waits half a second for its card, a locked core-interface request,
// another process's firmware blocks. Its reads outlast a stall of the
// machine but not one of the blocker's length: every switch reaches it,
// its positions one buffer apart.
TEST(AsioStream, AStreamingClientMissesNoSwitchWhileOthersStartOrHoldLockedRequests) {
    using namespace std::chrono_literals;
    constexpr uint32_t kSize = 256;
    Stream s(2);
    CARD_CONTEXT* c0 = CardContextByNumber(0);
    CARD_CONTEXT* c1 = CardContextByNumber(1);
    struct Blocker {
        const char* what;
        std::function<void()> run;  // about half a second
    };
    const std::vector<Blocker> blockers = {
        {"a second client's start aligning to a card that stopped interrupting",
         [&] {
             Streaming other(s, {FindOutputPair(c1, 0)}, kSize);
             Streaming late(s, {FindOutputPair(c1, 1)}, kSize, false);
             s.m.card(1)->drop_block_interrupts(true);
             std::this_thread::sleep_for(50ms);
             EXPECT_EQ(UserError(late.fn(IOCTL_ASIO_START)), 31u) << "258: the card never reached half 0";
             s.m.card(1)->drop_block_interrupts(false);
             late.finish();
             other.finish();
         }},
        {"a locked core-interface request",
         [&] {
             DeviceMutexLock(TRUE);  // as a locked request holds it
             std::this_thread::sleep_for(500ms);
             DeviceMutexLock(FALSE);
         }},
        {"another process's firmware blocks",
         [&] {
             auto h = s.m.open_coreif(1);
             ASSERT_TRUE(h);
             std::vector<uint8_t> image(1u << 20, 0x5A);
             const auto until = std::chrono::steady_clock::now() + 500ms;
             auto block = [&](int32_t id, const void* data, uint32_t length) {
                 auto* bytes = static_cast<UCHAR*>(s.m.client_process().allocate_user(length));
                 std::memcpy(bytes, data, length);
                 std::vector<uint8_t> in(4 + sizeof(COREIF_FW_BLOCK)), out(8 + sizeof(COREIF_FW_BLOCK));
                 COREIF_FW_BLOCK b{reinterpret_cast<uintptr_t>(bytes), length, 0};
                 std::memcpy(in.data(), &id, 4);
                 std::memcpy(in.data() + 4, &b, sizeof b);
                 EXPECT_EQ(s.m.ioctl(*h, IOCTL_COREIF_SET, in.data(), static_cast<ULONG>(in.size()), out.data(),
                                     static_cast<ULONG>(out.size())),
                           STATUS_SUCCESS);
                 s.m.client_process().free_user(bytes);
             };
             const uint32_t raw = 2, none = 3;
             while (std::chrono::steady_clock::now() < until) {
                 block(COREIF_REQ_FW_HEADER, &raw, 4);
                 block(COREIF_REQ_FW_DATA, image.data(), static_cast<uint32_t>(image.size()));
             }
             block(COREIF_REQ_FW_HEADER, &none, 4);  // the upload ends (error 3): the card's timer is free again
             h.reset();
         }},
    };
    for (const Blocker& b : blockers) {
        SCOPED_TRACE(b.what);
        Streaming a(s, {FindOutputPair(c0, 0)}, kSize, false, 1);
        // 72 reads: a stall of 380 ms is outlasted, a blocker's 94 switches not.
        for (int i = 0; i < 69; ++i) a.reads.push_back(s.read(*a.f));
        ASSERT_EQ(a.fn(IOCTL_ASIO_START), STATUS_SUCCESS);
        ASIO_SWITCH_MSG msg;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.next(&msg));
        std::atomic<bool> done{false};
        std::thread blocker([&] {
            b.run();
            done = true;
        });
        std::vector<uint64_t> positions;
        for (int extra = 0; extra < 8 && positions.size() < 4000;) {
            ASSERT_TRUE(a.next(&msg)) << "switch " << positions.size();
            positions.push_back(+msg.SamplePosition);
            uint64_t v[2] = {};
            EXPECT_EQ(s.call(*a.f, IOCTL_ASIO_GET_SAMPLE_POSITION, &a.handle, 8, v, 16), STATUS_SUCCESS);
            EXPECT_GE(v[0], positions.back());
            EXPECT_EQ(a.fn(IOCTL_ASIO_OUTPUT_READY), STATUS_SUCCESS);
            if (done) ++extra;
        }
        blocker.join();
        EXPECT_GT(positions.size(), 20u) << "switches came while the blocker ran";
        for (size_t i = 1; i < positions.size(); ++i) ASSERT_EQ(positions[i], positions[i - 1] + kSize) << "switch " << i;
        a.finish();
    }
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_EQ(s.m.unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// A client that holds its callback for three buffer periods with no read
// queued: the engine counts each switch it signalled with no read pending,
// exactly the gap the client sees in the positions when it reads again.
TEST(AsioStream, SwitchesWithNoReadPendingAreCountedAsMissed) {
    using namespace std::chrono_literals;
    constexpr uint32_t kSize = 256;
    Stream s;
    Streaming a(s, {FindOutputPair(CardContextByNumber(0), 0)}, kSize);
    ASIO_SWITCH_MSG msg;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.next(&msg));
    const uint64_t before = AsioMissedSwitches(a.handle);  // 0 unless the machine was slow already
    // The callback holds: the queued reads are taken by the next switches,
    // none is issued again for three periods after the last one.
    uint64_t last = 0;
    while (!a.reads.empty()) {
        ASSERT_TRUE(a.reads.front().wait());
        last = +a.reads.front().message().SamplePosition;
        s.app->free_user(a.reads.front().buffer);
        a.reads.pop_front();
    }
    std::this_thread::sleep_for(3 * std::chrono::microseconds(uint64_t{kSize} * 1000000 / 48000));
    for (int i = 0; i < 3; ++i) a.reads.push_back(s.read(*a.f));
    ASSERT_TRUE(a.next(&msg));
    const uint64_t gap = (+msg.SamplePosition - last) / kSize - 1;
    EXPECT_GE(gap, 2u) << "three periods without a read";
    EXPECT_EQ(AsioMissedSwitches(a.handle), before + gap);
    a.finish();
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// A client without devices cannot reach a card another client streams on:
// a rate no card runs is refused, another one is only remembered, and every
// clock setup of that card is refused; the stream runs on at its rate.
TEST(AsioStream, AClientWithoutDevicesRetunesNoCardAnotherStreamsOn) {
    constexpr uint32_t kSize = 256;
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    Streaming a(s, {FindOutputPair(card, 0)}, kSize);
    for (int i = 0; i < 13; ++i) a.reads.push_back(s.read(*a.f));
    auto rate = [&](Client& c) {
        uint32_t r = 0;
        EXPECT_EQ(s.call(*c.f, IOCTL_ASIO_GET_SAMPLE_RATE, &c.handle, 8, &r, 4), STATUS_SUCCESS);
        return r;
    };
    const uint32_t before = rate(a);
    ASSERT_NE(before, 0u);
    Client b(s);
    ASSERT_EQ(b.init({}), STATUS_SUCCESS);
    struct {
        uint64_t client;
        uint32_t value;
    } __attribute__((packed)) in{b.handle, 7};
    EXPECT_EQ(UserError(s.call(*b.f, IOCTL_ASIO_SET_SAMPLE_RATE, &in, 12, nullptr, 0)), 32u) << "no card runs 7 Hz";
    in.value = before == 96000 ? 48000 : 96000;
    EXPECT_EQ(s.call(*b.f, IOCTL_ASIO_SET_SAMPLE_RATE, &in, 12, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(rate(b), in.value) << "remembered for a later selection";
    std::vector<ASIO_CLOCK_SOURCE> sources(16);
    ULONG_PTR got = 0;
    in.value = 0;
    ASSERT_EQ(s.call(*b.f, IOCTL_ASIO_GET_CLOCK_SOURCES, &in, 12, sources.data(),
                     static_cast<ULONG>(sources.size() * sizeof(ASIO_CLOCK_SOURCE)), &got),
              STATUS_SUCCESS);
    const size_t n = got / sizeof(ASIO_CLOCK_SOURCE);
    ASSERT_GT(n, 1u) << "the card's sources are listed";
    for (uint32_t i = 1; i < n; ++i) {
        SCOPED_TRACE(sources[i].Name);
        in.value = i;
        uint32_t out[2] = {};
        EXPECT_EQ(UserError(s.call(*b.f, IOCTL_ASIO_SET_CLOCK_SOURCE, &in, 12, out, 8)), 31u) << "82: refused";
    }
    // The stream: its rate, and switch after switch one buffer apart.
    EXPECT_EQ(rate(a), before);
    ASIO_SWITCH_MSG msg;
    ASSERT_TRUE(a.next(&msg));
    uint64_t last = +msg.SamplePosition;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(a.next(&msg, 200)) << "switch " << i;
        EXPECT_EQ(+msg.SamplePosition, last + kSize) << "switch " << i;
        EXPECT_EQ(msg.RateChanged, 0u);
        last = +msg.SamplePosition;
    }
    EXPECT_EQ(b.fn(IOCTL_ASIO_EXIT), STATUS_SUCCESS);
    EXPECT_EQ(b.fn(IOCTL_ASIO_CLOSE), STATUS_SUCCESS);
    kernel::run_in_process(*s.app, [&] { b.f->close(); });
    for (auto& r : b.reads) r.wait();
    b.f.reset();
    EXPECT_EQ(rate(a), before) << "nothing stayed after the client ended";
    a.finish();
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// A Windows audio stream opened, run and closed again and again on the card
// an ASIO client streams on: its attaches and detaches take the card's DPC
// lock, and a DPC that finds it taken runs after it, so that no switch of
// the client is lost.
TEST(AsioStream, AWaveStreamComingAndGoingOnTheCardCostsNoSwitch) {
    constexpr uint32_t kSize = 256;
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    Streaming a(s, {FindOutputPair(card, 0)}, kSize, false);
    for (int i = 0; i < 29; ++i) a.reads.push_back(s.read(*a.f));
    ASSERT_EQ(a.fn(IOCTL_ASIO_START), STATUS_SUCCESS);
    auto* miniport = static_cast<WaveMiniport*>(FindOutputPair(card, 1)->Miniport);
    ASSERT_NE(miniport, nullptr);
    struct {
        KSDATAFORMAT header;
        WAVEFORMATEXTENSIBLE wave;
    } format{};
    format.header = {sizeof format, 0, 8, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    uint32_t rate = 0;  // the card's, which the ASIO stream holds
    ASSERT_EQ(s.call(*a.f, IOCTL_ASIO_GET_SAMPLE_RATE, &a.handle, 8, &rate, 4), STATUS_SUCCESS);
    format.wave.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 8, 8, 32, 22};
    format.wave.Samples.wValidBitsPerSample = 24;
    format.wave.dwChannelMask = 3;
    format.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread wave([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < until) {
            IMiniportWaveCyclicStream* stream = nullptr;
            PDMACHANNEL dma = nullptr;
            PSERVICEGROUP group = nullptr;
            const NTSTATUS st = miniport->NewStream(&stream, nullptr, NonPagedPool, WAVE_PIN_RENDER, FALSE,
                                                    &format.header, &dma, &group);
            if (st != STATUS_SUCCESS) {
                ADD_FAILURE() << "NewStream: " << std::hex << st;
                break;
            }
            ++opened;
            for (KSSTATE st : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
                EXPECT_EQ(stream->SetState(st), STATUS_SUCCESS);
            stream->Release();  // what port class does at the pin's close: the stream first
            dma->Release();
            group->Release();
        }
        done = true;
    });
    ASIO_SWITCH_MSG msg;
    ASSERT_TRUE(a.next(&msg));
    uint64_t last = +msg.SamplePosition;
    size_t switches = 0;
    for (int extra = 0; extra < 4; ++switches) {
        ASSERT_TRUE(a.next(&msg)) << "switch " << switches;
        ASSERT_EQ(+msg.SamplePosition, last + kSize) << "switch " << switches;
        last = +msg.SamplePosition;
        if (done) ++extra;
    }
    wave.join();
    EXPECT_GT(opened.load(), 3) << "the stream came and went";
    EXPECT_GT(switches, 20u);
    a.finish();
    EXPECT_EQ(card->InUseCount, 0);
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// Two cards in one engine, their block signals given by hand: a cycle
// completes only once both signalled, and its index is the first card's.
TEST(AsioStream, ACycleOfTwoCardsNeedsBothAndTakesTheFirstCardsHalf) {
    Stream s(2);
    CARD_CONTEXT* c0 = CardContextByNumber(0);
    CARD_CONTEXT* c1 = CardContextByNumber(1);
    for (unsigned i = 0; i < 2; ++i) s.m.card(i)->drop_block_interrupts(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second card's pair first: it is the engine's first card.
    Streaming c(s, {FindOutputPair(c1, 0), FindOutputPair(c0, 0)}, 256);
    ASIO_SWITCH_MSG msg;
    ASSERT_TRUE(c.next(&msg));
    EXPECT_EQ(msg.BufferIndex, 0u);
    const ULONG length = 512;
    ASSERT_EQ(c1->PairCounter->BufferLength, length);
    ASSERT_EQ(c0->PairCounter->BufferLength, length);
    const auto signal = [](CARD_CONTEXT* card, ULONG position) {
        card->DpcSnapshot.HwPosition = position;
        AsioRendezvous(card);
    };
    struct Step {
        CARD_CONTEXT* card;
        ULONG position;
        int index;  // the message's index, -1 none
    } steps[] = {
        {c0, 256, -1},  // card 0 enters half 0: one of two
        {c0, 0, -1},    // card 0 again: nothing more
        {c0, 256, -1},
        {c1, 256, 1},   // card 1 enters half 0: the cycle, with card 1's index
        {c1, 300, -1},  // no new half
        {c1, 0, -1},    // card 1 first this time
        {c0, 0, 0},
        {c1, 256, -1},
        {c1, 0, -1},    // a second crossing before the cycle ends changes nothing
        {c0, 256, 1},
        {c1, 256, -1},  // card 1 reports half 1 ...
        {c0, 0, 1},     // ... card 0, signalling last, half 0: the cycle's index is card 1's
    };
    uint64_t position = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "card " << st.card->CardNumber << " at " << st.position);
        signal(st.card, st.position);
        if (st.index < 0) {
            EXPECT_FALSE(c.reads.front().wait(5));
            continue;
        }
        ASSERT_TRUE(c.next(&msg, 100));
        position += 256;
        EXPECT_EQ(msg.BufferIndex, uint32_t(st.index));
        EXPECT_EQ(+msg.SamplePosition, position);
        uint64_t pos[2] = {};
        ASSERT_EQ(s.call(*c.f, IOCTL_ASIO_GET_SAMPLE_POSITION, &c.handle, 8, pos, 16), STATUS_SUCCESS);
        EXPECT_EQ(pos[0], position);
        EXPECT_EQ(pos[1], +msg.SystemTime) << "the message carries its own switch's time";
    }
    c.finish();
    for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(s.m.unplug(i), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// One of two cards of a running engine goes: the stream's reads end, the
// card's views are gone from the client, the other card stays selected.
TEST(AsioStream, SurpriseRemovalOfOneOfTwoCardsMidStream) {
    Stream s(2);
    CARD_CONTEXT* c0 = CardContextByNumber(0);
    CHANNEL_PAIR* keep = FindOutputPair(c0, 0);
    CHANNEL_PAIR* gone = FindOutputPair(CardContextByNumber(1), 0);
    Streaming c(s, {keep, gone}, 256);
    ASIO_SWITCH_MSG msg;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(c.next(&msg)) << i;
    kernel::ViewInfo view{};
    ASSERT_TRUE(s.app->find_view(c.infos[2].Buffers[0], &view));
    EXPECT_EQ(s.m.surprise(1), STATUS_SUCCESS);
    for (auto& r : c.reads) {
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.end->status, STATUS_INVALID_DEVICE_STATE);
    }
    c.reads.clear();
    EXPECT_FALSE(s.app->find_view(c.infos[2].Buffers[0], &view)) << "the removed card's view";
    EXPECT_TRUE(s.app->find_view(c.infos[0].Buffers[0], &view)) << "the other card's view";
    ASIO_CLIENT* client = AsioClientOfFile(c.f->file_object());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Running, 0u);
    EXPECT_EQ(client->NumOutputDevices, 1u);
    EXPECT_EQ(client->Slots[0].Device->Pair, keep);
    ASSERT_EQ(client->Engine->NumCards, 1u);
    EXPECT_EQ(client->Engine->Cards[0], c0);
    EXPECT_EQ(client->NumStartPairs, 1u);
    // The clock list keeps no source of the removed card, and the client's
    // copy follows it.
    ASIO_ENGINE* e = client->Engine;
    ASSERT_GE(e->NumClockSetups, 1u);
    for (ULONG i = 0; i < e->NumClockSetups; ++i) {
        EXPECT_EQ(e->Setups[i].Index, i);
        EXPECT_TRUE(!e->Setups[i].Source || e->Setups[i].Source->Card == c0) << "setup " << i;
    }
    EXPECT_LT(e->CurrentSetup, e->NumClockSetups);
    EXPECT_EQ(client->NumClocks, e->NumClockSetups);
    AsioReleaseClient(client);
    EXPECT_TRUE(keep->Open && keep->AsioOwned);
    EXPECT_EQ(c0->DmaBlocksMapped, 1);
    // The rest of the session goes on with the card that is left.
    c.reads.push_back(s.read(*c.f));
    ASSERT_EQ(c.fn(IOCTL_ASIO_START), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.next(&msg)) << i;
    c.finish();
    EXPECT_FALSE(keep->Open);
    EXPECT_EQ(c0->InUseCount, 0);
    EXPECT_EQ(c0->DmaBlocksMapped, 0);
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// The input monitor routes an input channel to an output channel at the
// gain (0 dB and above: unity) and gives the output its own data and
// volume back.
TEST(AsioStream, InputMonitorRoutesAtTheGainAndRestores) {
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    CHANNEL_PAIR* in = FindPair(card, PAIR_INPUT, 1);
    CHANNEL_PAIR* out = FindOutputPair(card, 0);
    Streaming c(s, {in, out}, 256, false);
    const ULONG ic = FirstChannelIn({in, out}, in), oc = FirstChannelIn({in, out}, out);
    const USHORT before = out->Volume[1];
    const auto monitor = [&](ASIO_INPUT_MONITOR m, bool null = false) {
        auto* user = static_cast<ASIO_INPUT_MONITOR*>(s.app->allocate_user(sizeof m));
        std::memcpy(user, &m, sizeof m);
        const struct {
            uint64_t client, address;
        } __attribute__((packed)) req{c.handle, null ? 0 : reinterpret_cast<uint64_t>(user)};
        const NTSTATUS st = s.call(*c.f, IOCTL_ASIO_SET_INPUT_MONITOR, &req, 16, nullptr, 0);
        s.app->free_user(user);
        return st;
    };
    const auto I = [](ULONG v) { return static_cast<int32_t>(v); };
    struct Case {
        int32_t gain;
        USHORT volume;
    } cases[] = {{0x40000000, 0x8000}, {0x20000000, 0x8000}, {0x10000000, 0x4000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.gain);
        ASSERT_EQ(monitor({I(ic + 1), I(oc + 1), k.gain, 1, 0}), STATUS_SUCCESS);
        EXPECT_EQ(out->Route[1].Mode, LONG(RM_REC_DMA_NOW));
        EXPECT_EQ(out->Route[1].Input, LONG(in->FirstChannel + 1));
        ASSERT_EQ(monitor({I(ic + 1), I(oc + 1), k.gain, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(out->Route[1].Mode, LONG(RM_PLAY_DMA));
        EXPECT_EQ(out->Volume[1], before);
    }
    // A second "on" keeps the volume saved by the first.
    ASSERT_EQ(monitor({I(ic), I(oc + 1), 0x10000000, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(out->Volume[1], 0x4000);
    ASSERT_EQ(monitor({I(ic), I(oc + 1), 0x40000000, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(out->Volume[1], 0x4000) << "the gain applies when the state changes";
    EXPECT_EQ(out->Route[0].Mode, LONG(RM_PLAY_DMA)) << "the other channel keeps its route";
    ASSERT_EQ(monitor({I(ic), I(oc + 1), 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(out->Volume[1], before);
    // Errors as user mode sees them.
    struct Err {
        ASIO_INPUT_MONITOR m;
        bool null;
        ULONG error;
    } errors[] = {
        {{I(ic), I(oc), 0, 1, 0}, true, 87},
        {{I(ic), I(oc), -1, 1, 0}, false, 87},
        {{I(ic), I(oc), 0, 1, -1}, false, 87},
        {{I(ic + 2), I(oc), 0, 1, 0}, false, 31},
        {{I(ic), I(oc + 2), 0, 1, 0}, false, 31},
        {{-1, I(oc + 2), 0, 1, 0}, false, 0},
    };
    for (const Err& e : errors) EXPECT_EQ(UserError(monitor(e.m, e.null)), e.error) << e.m.Input << " " << e.m.Output;
    EXPECT_EQ(out->Route[0].Mode, LONG(RM_PLAY_DMA));
    c.finish();
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

// The 32-bit emulation: the input half a message names is shifted up to
// 32 bits on channels with buffers only; OUTPUT_READY shifts the output
// half back down to the card's 24 bits.
TEST(AsioStream, TheEmulationShiftsOnlyChannelsWithBuffers) {
    Stream s;
    CARD_CONTEXT* card = CardContextByNumber(0);
    CHANNEL_PAIR* in = FindPair(card, PAIR_INPUT, 0);
    CHANNEL_PAIR* out = FindOutputPair(card, 0);
    s.m.card(0)->set_input_signals({{simcard::Card::InputSignal::ramp}});
    Client c(s);
    ASSERT_EQ(c.init({IdOf(in), IdOf(out)}, 1), STATUS_SUCCESS);
    ASIO_CHANNEL_INFO_EX ci{};
    ci.IsInput = 1;
    ASSERT_EQ(s.call(*c.f, IOCTL_ASIO_GET_CHANNEL_INFO, &c.handle, 8, &ci, sizeof ci), STATUS_SUCCESS);
    EXPECT_EQ(ci.Type, 18) << "32-bit integers for the host";
    const ULONG ic = FirstChannelIn({in, out}, in), oc = FirstChannelIn({in, out}, out);
    const uint32_t size = 512;
    // The odd input channel gets no buffers.
    std::vector<ASIO_BUFFER_INFO> infos = {Channel(true, ic), Channel(false, oc)};
    ASSERT_EQ(c.create(infos, size), STATUS_SUCCESS);
    ASSERT_EQ(c.fn(IOCTL_ASIO_START), STATUS_SUCCESS);
    ASIO_SWITCH_MSG msg;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.next(&msg));
    ASSERT_TRUE(c.next(&msg));
    const ULONG half = msg.BufferIndex;
    const auto* even = reinterpret_cast<const uint32_t*>(infos[0].Buffers[half]);
    // The odd channel's same half: the pair's right channel lies one frame
    // (both halves) after the left.
    const uint32_t* odd = even + 2 * size;
    ULONG oddUnshifted = 0;
    for (uint32_t k = 0; k < size; ++k) {
        // The ramp: a 16-bit count in bits 8..23 of the card's word.
        ASSERT_EQ(even[k] & 0xFFFF, 0u) << k;
        if (k) {
            ASSERT_EQ((even[k] - even[k - 1]) >> 16, 1u) << k;
        }
        oddUnshifted += (odd[k] & 0xFF00) != 0;
    }
    EXPECT_GT(oddUnshifted, size / 2) << "the channel without buffers stays as the card wrote it";
    // OUTPUT_READY: the current half of the output down by 8 bits.
    auto* o = reinterpret_cast<uint32_t*>(infos[1].Buffers[half]);
    for (uint32_t k = 0; k < size; ++k) o[k] = 0x80000000u | (k << 8);
    ASSERT_EQ(c.fn(IOCTL_ASIO_OUTPUT_READY), STATUS_SUCCESS);
    for (uint32_t k = 0; k < size; ++k) ASSERT_EQ(o[k], 0x00800000u | k) << "a logical shift, " << k;
    EXPECT_EQ(c.fn(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    EXPECT_EQ(c.fn(IOCTL_ASIO_EXIT), STATUS_SUCCESS);
    EXPECT_EQ(c.fn(IOCTL_ASIO_CLOSE), STATUS_SUCCESS);
    kernel::run_in_process(*s.app, [&] { c.f->close(); });
    c.f.reset();
    EXPECT_EQ(s.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(s.m.shutdown(), "");
}

}  // namespace
