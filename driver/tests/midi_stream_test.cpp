// The MIDI streams on a started card against the card model's MIDI ports:
// a loopback through a slow 6-deep FIFO, the write rule at a full FIFO, the
// claims of one direction and the in-use count PnP removal and stopping ask
// for, the bytes an input drops when it starts, the timer's poll of running inputs,
// and the bounded waits on a card in FPGA reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/card_context.h"
#include "core/driver_global.h"
#include "driver_machine.h"
#include "kernel/io.h"
#include "kernel/pnp.h"
#include "portcls/streams.h"
#include "ports/adapter_object.h"
#include "ports/card_ports.h"
#include "ports/midi_miniport.h"
#include "ports/pc_object.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port-class member of a capture stream's service group: counts services.
class CountingSink final : public PcObject<CountingSink>, public IServiceSink {
public:
    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (id == IID_IUnknown || id == IID_IServiceSink) return PcHandOut(static_cast<IServiceSink*>(this), out);
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    void RequestService() override { ++served; }
    std::atomic<int> served{0};
};

KSDATAFORMAT MidiFormat() {
    KSDATAFORMAT f{};
    f.FormatSize = sizeof f;
    f.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return f;
}

// An open stream as port class holds it.
struct Stream {
    IMiniportMidiStream* s = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Stream() = default;
    Stream(MidiMiniport* m, bool capture) {
        KSDATAFORMAT f = MidiFormat();
        status = m->NewStream(&s, nullptr, NonPagedPool, capture ? 2 : 0, capture, &f, &group);
    }
    Stream(Stream&& o) noexcept : s(o.s), group(o.group), status(o.status) { o.s = nullptr, o.group = nullptr; }
    ~Stream() { Close(); }
    void Close() {
        if (s) s->Release();  // the stream first, as port class closes a pin
        if (group) group->Release();
        s = nullptr;
        group = nullptr;
    }
    void Run() {
        for (KSSTATE k : {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) EXPECT_EQ(s->SetState(k), STATUS_SUCCESS);
    }
    ULONG Write(const uint8_t* bytes, ULONG n) {
        ULONG written = 0xDEAD;
        EXPECT_EQ(s->Write(const_cast<uint8_t*>(bytes), n, &written), STATUS_SUCCESS);
        return written;
    }
    std::vector<uint8_t> Read(ULONG n) {
        std::vector<uint8_t> b(n);
        ULONG got = 0xDEAD;
        EXPECT_EQ(s->Read(b.data(), n, &got), STATUS_SUCCESS);
        EXPECT_LE(got, n);
        b.resize(got <= n ? got : 0);
        return b;
    }
};

// A started ZX8 with MIDI hardware in slot 0, its card model shaped first.
class MidiCard {
public:
    explicit MidiCard(std::function<void(simcard::Card&)> prepare = {}) {
        HandStart how;
        how.midi = TRUE;
        how.prepare = std::move(prepare);
        instance_ = m_.plug_started(0, 0x4780, -1, how);
        EXPECT_NE(instance_, nullptr);
        EXPECT_EQ(context()->NumMidiIn, 2u);
    }
    DriverMachine& m() { return m_; }
    simcard::Card& card() { return *m_.card(0); }
    CARD_CONTEXT* context() { return instance_ ? instance_->Context : nullptr; }
    CARD_INSTANCE* instance() { return instance_; }
    // A PnP request to the card's stack, as the PnP manager sends it; a
    // refused QUERY_STOP is cancelled as the manager does.
    NTSTATUS Pnp(UCHAR minor) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m_.pdo(0));
        const NTSTATUS st = kernel::io::send_irp(top, IRP_MJ_PNP, minor, [](IO_STACK_LOCATION&) {});
        ObDereferenceObject(top);
        return st;
    }
    NTSTATUS QueryStop() {
        const NTSTATUS st = Pnp(IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(st)) Pnp(IRP_MN_CANCEL_STOP_DEVICE);
        return st;
    }
    MidiMiniport* miniport(ULONG i) {
        AdapterObject* a = CardAdapter(instance_);
        return a ? a->MidiSlot(i) : nullptr;
    }

private:
    DriverMachine m_;
    CARD_INSTANCE* instance_ = nullptr;
};

// Waits (real time) until f holds; false after the time-out.
template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout = 2000ms) {
    for (const auto end = Clock::now() + timeout; !f();) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

TEST(MidiStream, LoopbackCarriesAThousandBytesInOrderThroughASlowSixDeepFifo) {
    for (ULONG index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        MidiCard mc([](simcard::Card& c) {
            c.set_midi_shape(6, 256, 2000);  // 2000 bytes/s out of a 6-byte FIFO
            c.set_midi_loopback(true);
        });
        MidiMiniport* mp = mc.miniport(index);
        ASSERT_NE(mp, nullptr);
        Stream in(mp, true), out(mp, false);
        ASSERT_EQ(in.status, STATUS_SUCCESS);
        ASSERT_EQ(out.status, STATUS_SUCCESS);
        ASSERT_NE(in.group, nullptr) << "a capture stream hands port class its service group";
        EXPECT_EQ(out.group, nullptr);
        auto* sink = new CountingSink;
        ASSERT_EQ(in.group->AddMember(sink), STATUS_SUCCESS);
        in.Run();
        out.Run();

        std::vector<uint8_t> sent(1000), got;
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 256);
        size_t offset = 0, shortWrites = 0;
        for (const auto end = Clock::now() + 10s; got.size() < sent.size() && Clock::now() < end;) {
            if (offset < sent.size()) {
                const ULONG n = out.Write(&sent[offset], ULONG(sent.size() - offset));
                ASSERT_LE(offset + n, sent.size());
                if (offset + n < sent.size()) ++shortWrites;
                offset += n;
            }
            const auto bytes = in.Read(64);
            got.insert(got.end(), bytes.begin(), bytes.end());
            if (bytes.empty()) std::this_thread::sleep_for(500us);
        }
        EXPECT_EQ(got, sent) << "every byte once, in order";
        EXPECT_GT(shortWrites, 10u) << "the FIFO filled";
        EXPECT_EQ(mc.card().midi_output_refused(index), 0u) << "no byte written into a full FIFO";
        EXPECT_EQ(mc.card().midi_input_lost(index), 0u);
        EXPECT_GT(sink->served.load(), 0) << "the timer's poll served the running input";
        in.group->RemoveMember(sink);
        sink->Release();
        in.Close();
        out.Close();
        EXPECT_EQ(mc.context()->InUseCount, 0);
        EXPECT_EQ(mc.m().shutdown(), "");
    }
}

TEST(MidiStream, AFullFifoEndsAWriteAtTheNextMultipleOfFourOrAtTheWaitsBound) {
    struct Case {
        uint32_t depth, rate;
        ULONG n;
        ULONG least, most;  // what the call reports
    } const cases[] = {
        {6, 3125, 10, 8, 10},  // 6 go at once, the call waits for 2 more
        {6, 3125, 5, 5, 5},
        {7, 3125, 10, 8, 10},
        {4, 3125, 10, 4, 10},  // a full FIFO at 4: the call ends there
        {6, 0, 10, 6, 6},      // a wire that stands still: the wait's bound ends the call
        {6, 0, 3, 3, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.depth) + " " + std::to_string(k.rate) + " " + std::to_string(k.n));
        MidiCard mc([&](simcard::Card& c) { c.set_midi_shape(k.depth, 16, k.rate); });
        Stream out(mc.miniport(1), false);
        ASSERT_EQ(out.status, STATUS_SUCCESS);
        out.Run();
        const uint8_t bytes[10] = {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0xB0, 0x07, 0x64, 0xF8};
        const auto t0 = Clock::now();
        const ULONG n = out.Write(bytes, k.n);
        EXPECT_LT(Clock::now() - t0, 500ms);
        EXPECT_GE(n, k.least);
        EXPECT_LE(n, k.most);
        EXPECT_TRUE(n % 4 == 0 || n == k.n || k.rate == 0) << n;
        if (k.rate) {
            std::vector<uint8_t> left;
            EXPECT_TRUE(Eventually([&] {
                const auto b = mc.card().midi_take_sent(1);
                left.insert(left.end(), b.begin(), b.end());
                return left.size() >= n;
            }));
            EXPECT_EQ(left, std::vector<uint8_t>(bytes, bytes + n));
        }
        EXPECT_EQ(mc.card().midi_output_refused(1), 0u);
        EXPECT_TRUE(mc.card().midi_take_sent(0).empty()) << "the other output stays silent";
        out.Close();
        EXPECT_EQ(mc.m().shutdown(), "");
    }
}

TEST(MidiStream, OneStreamPerDirectionAndOpenStreamsHoldTheCard) {
    MidiCard mc;
    MidiMiniport* m0 = mc.miniport(0);
    MidiMiniport* m1 = mc.miniport(1);
    ASSERT_NE(m0, nullptr);
    ASSERT_NE(m1, nullptr);
    Stream out(m0, false);
    ASSERT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(mc.context()->MidiOut[0].State, 1);
    out.Run();
    // A second and a third open of the same direction fail, and the failed
    // ones leave the open stream's claim alone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Stream again(m0, false);
        EXPECT_EQ(again.status, STATUS_UNSUCCESSFUL) << attempt;
        EXPECT_EQ(again.s, nullptr);
        EXPECT_EQ(again.group, nullptr);
    }
    EXPECT_EQ(mc.context()->MidiOut[0].State, 4);
    EXPECT_EQ(mc.context()->InUseCount, 1);
    // The other direction and the other port pair open beside it.
    Stream in(m0, true), out1(m1, false);
    EXPECT_EQ(in.status, STATUS_SUCCESS);
    EXPECT_EQ(out1.status, STATUS_SUCCESS);
    EXPECT_EQ(mc.context()->InUseCount, 3);
    // Formats: MIDI only.
    KSDATAFORMAT f = MidiFormat();
    EXPECT_EQ(out.s->SetFormat(&f), STATUS_SUCCESS);
    f.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    EXPECT_EQ(out.s->SetFormat(&f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out.s->SetFormat(nullptr), STATUS_INVALID_PARAMETER);

    // While streams are open the card refuses QUERY_REMOVE and QUERY_STOP,
    // and its streams go on.
    EXPECT_EQ(mc.m().unplug(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mc.QueryStop(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mc.instance()->PnpFlags & PNP_STOP_PENDING, 0u);
    EXPECT_EQ(mc.context()->MidiOut[0].State, 4);
    in.Close();
    out1.Close();
    EXPECT_EQ(mc.m().unplug(0), STATUS_UNSUCCESSFUL);
    out.Close();
    EXPECT_EQ(mc.context()->InUseCount, 0);
    EXPECT_EQ(mc.context()->MidiOut[0].State, 0);
    // Closing freed the port: it opens again.
    Stream reopened(m0, false);
    EXPECT_EQ(reopened.status, STATUS_SUCCESS);
    reopened.Close();
    // Nothing open: the card would stop.
    EXPECT_EQ(mc.QueryStop(), STATUS_SUCCESS);
    EXPECT_NE(mc.instance()->PnpFlags & PNP_STOP_PENDING, 0u);
    mc.Pnp(IRP_MN_CANCEL_STOP_DEVICE);
    EXPECT_EQ(mc.instance()->PnpFlags & PNP_STOP_PENDING, 0u);
    EXPECT_EQ(mc.m().unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(mc.m().shutdown(), "");
}

TEST(MidiStream, AnInputDropsWhatArrivedBeforeItRunsAndOnlyARunningInputIsServed) {
    MidiCard mc;
    Stream in(mc.miniport(0), true);
    ASSERT_EQ(in.status, STATUS_SUCCESS);
    auto* sink = new CountingSink;
    ASSERT_EQ(in.group->AddMember(sink), STATUS_SUCCESS);
    ASSERT_EQ(in.s->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    mc.card().midi_send(0, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // more than 4 at a time
    ASSERT_TRUE(Eventually([&] { return (mc.card().mmio_read(0, 40 * 4, 4) & 1) != 0; }));
    std::this_thread::sleep_for(10ms);  // all nine arrived; timer ticks passed
    EXPECT_EQ(sink->served.load(), 0) << "a paused input is not served";
    ASSERT_EQ(in.s->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(in.Read(16).empty()) << "what waited was dropped";
    mc.card().midi_send(0, {0x90, 0x40, 0x7F});
    EXPECT_TRUE(Eventually([&] { return sink->served.load() > 0; }));
    std::vector<uint8_t> got;
    EXPECT_TRUE(Eventually([&] {
        const auto b = in.Read(16);
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    in.group->RemoveMember(sink);
    sink->Release();
    in.Close();
    EXPECT_EQ(mc.m().shutdown(), "");
}

TEST(MidiStream, ACardInFpgaResetEndsEveryWait) {
    MidiCard mc([](simcard::Card& c) { c.set_midi_shape(6, 16, 0); });
    Stream in(mc.miniport(0), true), out(mc.miniport(0), false);
    ASSERT_EQ(in.status, STATUS_SUCCESS);
    ASSERT_EQ(out.status, STATUS_SUCCESS);
    auto* sink = new CountingSink;
    ASSERT_EQ(in.group->AddMember(sink), STATUS_SUCCESS);
    in.Run();
    out.Run();
    mc.card().mmio_write(0, zx8reg::kFpgaReset * 4, 4, 1);
    ASSERT_EQ(mc.card().mmio_read(0, 40 * 4, 4), 0xFFFFFFFFu);
    const auto t0 = Clock::now();
    const uint8_t bytes[64] = {};
    EXPECT_EQ(out.Write(bytes, 64), 0u);
    EXPECT_TRUE(in.Read(64).empty());
    ASSERT_EQ(in.s->SetState(KSSTATE_RUN), STATUS_SUCCESS);  // its drain ends too
    EXPECT_LT(Clock::now() - t0, 100ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink->served.load(), 0) << "all ones is no data";
    in.group->RemoveMember(sink);
    sink->Release();
    in.Close();
    out.Close();
    EXPECT_EQ(mc.context()->InUseCount, 0);
    EXPECT_EQ(mc.m().shutdown(), "");
}

}  // namespace
