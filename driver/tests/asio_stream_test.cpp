// The ASIO engine streaming on started cards, driven as the ASIO library
// drives it: INIT with device ids, CREATE_BUFFERS, START, the buffer-switch
// messages of pending reads, STOP, DISPOSE, EXIT.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "asio/asio_engine.h"
#include "asio/asio_internal.h"
#include "driver_machine.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "mixer/mixer.h"
#include "pair/pair.h"
#include "tavrinzx8/asio_device.h"
#include "win32/rtlerror.h"

namespace {

struct ReadEnd : kernel::io::UserCompletion {
    std::atomic<bool> done{false};
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    void completed(NTSTATUS s, ULONG_PTR info, bool, ULONG) override {
        status = s;
        information = info;
        done.store(true, std::memory_order_release);
    }
};

struct Read {
    std::shared_ptr<ReadEnd> end = std::make_shared<ReadEnd>();
    UCHAR* buffer = nullptr;
    NTSTATUS issued = 0;
    // Waits for the completion: false after the time-out.
    bool wait(int ms = 2000) const {
        for (int i = 0; i < ms * 10 && !end->done.load(std::memory_order_acquire); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return end->done.load(std::memory_order_acquire);
    }
    ASIO_SWITCH_MSG message() const {
        ASIO_SWITCH_MSG m;
        std::memcpy(&m, buffer, sizeof m);
        return m;
    }
};

[[maybe_unused]] ULONG UserError(NTSTATUS s) { return RtlNtStatusToDosError(s); }

// Started cards with their ASIO devices and one client process.
class Stream {
public:
    explicit Stream(unsigned cards = 1, HandStart how = {}) {
        for (unsigned slot = 0; slot < cards; ++slot) EXPECT_NE(m.plug_started(slot, 0x4780, -1, how), nullptr);
        app = kernel::create_process(u"asiohost.exe");
    }

    std::unique_ptr<kernel::io::UserFile> open() {
        std::unique_ptr<kernel::io::UserFile> f;
        EXPECT_EQ(kernel::run_in_process(*app,
                                         [&] {
                                             return kernel::io::user_create_file(u"\\??\\tavrinzx8Asio000",
                                                                                 GENERIC_READ | GENERIC_WRITE, 0, 0, &f);
                                         }),
                  STATUS_SUCCESS);
        return f;
    }

    NTSTATUS call(kernel::io::UserFile& f, ULONG fn, const void* in, ULONG inLength, void* out, ULONG outLength,
                  ULONG_PTR* info = nullptr) {
        auto* inBuf = in ? static_cast<UCHAR*>(app->allocate_user(inLength + 1)) : nullptr;
        auto* outBuf = out ? static_cast<UCHAR*>(app->allocate_user(outLength + 1)) : nullptr;
        if (in && inLength) std::memcpy(inBuf, in, inLength);
        if (out && outLength) std::memcpy(outBuf, out, outLength);
        kernel::io::UserIo io;
        io.code = AsioFunctionCode(fn, in != nullptr, out != nullptr);
        io.in = inBuf;
        io.in_length = inLength;
        io.out = outBuf;
        io.out_length = outLength;
        io.completion = std::make_shared<ReadEnd>();
        ULONG_PTR got = 0;
        const NTSTATUS s = kernel::run_in_process(*app, [&] { return kernel::io::user_io(f, io, &got); });
        if (out && outLength) std::memcpy(out, outBuf, outLength);
        if (inBuf) app->free_user(inBuf);
        if (outBuf) app->free_user(outBuf);
        if (info) *info = got;
        return s;
    }
    NTSTATUS call(kernel::io::UserFile& f, ULONG fn, uint64_t client) { return call(f, fn, &client, 8, nullptr, 0); }

    Read read(kernel::io::UserFile& f) {
        Read r;
        r.buffer = static_cast<UCHAR*>(app->allocate_user(sizeof(ASIO_SWITCH_MSG)));
        kernel::io::UserIo io;
        io.major = IRP_MJ_READ;
        io.out = r.buffer;
        io.out_length = sizeof(ASIO_SWITCH_MSG);
        io.completion = r.end;
        ULONG_PTR got = 0;
        r.issued = kernel::run_in_process(*app, [&] { return kernel::io::user_io(f, io, &got); });
        return r;
    }

    uint64_t open_client(kernel::io::UserFile& f) {
        uint64_t client = 0;
        EXPECT_EQ(call(f, IOCTL_ASIO_OPEN, nullptr, 0, &client, 8), STATUS_SUCCESS);
        return client;
    }

    static std::vector<UCHAR> init_request(uint64_t client, const std::vector<uint32_t>& ids, uint32_t emulate = 0) {
        std::vector<UCHAR> bytes(kAsioInitRequestHead + 4 * (ids.empty() ? 1 : ids.size()));
        ASIO_INIT_REQUEST r{};
        r.Client = client;
        r.Callback = 0x1000;
        r.Cookie = 0x1122334455667788ull;
        r.Priority = 15;
        r.BufferSize = ASIO_BUFSIZE_AUTO;
        r.SampleRate = 48000;
        r.EmulateInt32 = emulate;
        r.NumDevices = static_cast<uint32_t>(ids.size());
        std::memcpy(bytes.data(), &r, kAsioInitRequestHead);
        if (!ids.empty()) std::memcpy(bytes.data() + kAsioInitRequestHead, ids.data(), 4 * ids.size());
        return bytes;
    }

    DriverMachine m;
    std::shared_ptr<kernel::LocalProcess> app;
};

// The device id of a pair.
uint32_t IdOf(const CHANNEL_PAIR* pair) {
    uint32_t id = 0;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->Pair == pair) id = d->DeviceId;
    return id;
}
ULONG FirstChannelOf(const CHANNEL_PAIR* pair) {
    ULONG ch = ~0u;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->Pair == pair) ch = d->FirstChannel;
    return ch;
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
    const uint32_t size = 1024;
    ASSERT_NE(c.preferred(), size);
    const ULONG oc = FirstChannelOf(out), ic = FirstChannelOf(in);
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
    constexpr int kCycles = 64;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASIO_SWITCH_MSG msg;
        ASSERT_TRUE(c.next(&msg)) << "cycle " << cycle;
        ASSERT_EQ(msg.BufferIndex, static_cast<uint32_t>(cycle & 1)) << "cycle " << cycle;
        ASSERT_EQ(msg.SamplePosition, uint64_t(cycle) * size) << "cycle " << cycle;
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

}  // namespace
