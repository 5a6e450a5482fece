// The ASIO device as the ASIO library drives it: a client process opens
// it, maps the device table, keeps reads pending and calls the functions;
// the driver-wide device list of the started cards behind it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_engine.h"
#include "asio/asio_internal.h"
#include "driver_machine.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "support/asio_user.h"
#include "tavrinzx8/asio_device.h"
#include "win32/rtlerror.h"

namespace {

// Prefill for output buffers, so a slot the driver did not write still reads 0xEEEEEEEE. The
// channel counts start out with it, and so does the tail of the card order's id list.
constexpr ULONG kBad = 0xEEEEEEEE;

using asio_user::ReadEnd;

// The driver with cards started by hand, their ASIO devices registered as
// the card's audio start does, and one client process.
class AsioDevice {
public:
    // Card i goes into slot i. The checks are EXPECT because the fatal ASSERT macros return from
    // the function and do not compile in a constructor, so a failed check here lets the test body
    // run on.
    explicit AsioDevice(std::vector<uint16_t> cards = {0x4780}) {
        for (unsigned slot = 0; slot < cards.size(); ++slot) m.plug_started(slot, cards[slot]);
        // The start made the ASIO device and registered each card's pairs once.
        EXPECT_NE(g_DriverGlobal->AsioDevice, nullptr);
        for (unsigned slot = 0; slot < cards.size(); ++slot) {
            CARD_CONTEXT* card = CardContextByNumber(slot);
            ULONG devices = 0;
            // The list is driver-wide, so with two cards it also yields the other card's devices.
            // The comparison adds 1 for a device of this card and 0 for the rest.
            for (ASIO_DEVICE* dev = AsioFirstDevice(); dev; dev = AsioNextDevice(dev)) devices += dev->Card == card;
            ULONG pairs = 0;
            for (ULONG direction : {ULONG(PAIR_INPUT), ULONG(PAIR_OUTPUT)})
                for (ULONG i = 0; FindPair(card, direction, i); ++i) ++pairs;
            // Without this check a card with no pairs would pass the next comparison as 0 == 0.
            EXPECT_GT(pairs, 0u);
            EXPECT_EQ(devices, pairs) << "card " << slot;
        }
        app = kernel::create_process(u"asiohost.exe");
    }

    // An overlapped handle of the process, as the library opens it.
    std::unique_ptr<kernel::io::UserFile> open(kernel::LocalProcess* in = nullptr) {
        // A null process means the fixture's own one. call(), read() and open_client() run in app
        // regardless of which process opened the handle.
        return asio_user::Open(in ? *in : *app);
    }
    // Gives back the raw NTSTATUS, and through info the number of bytes the driver reports as
    // returned. A null out goes with outLength 0.
    NTSTATUS call(kernel::io::UserFile& f, ULONG fn, const void* in, ULONG inLength, void* out, ULONG outLength,
                  ULONG_PTR* info = nullptr) {
        return asio_user::Call(*app, f, fn, in, inLength, out, outLength, info);
    }
    using Read = asio_user::Read;
    // The result has two halves: issued is the status the read call itself gave, and end is filled
    // in when the read completes, perhaps much later.
    Read read(kernel::io::UserFile& f, ULONG length) { return asio_user::IssueRead(*app, f, length); }
    uint64_t open_client(kernel::io::UserFile& f) { return asio_user::OpenClient(*app, f); }
    // Builds the variable-length INIT input. An empty ids list makes an engine with no devices
    // selected. The id count sits at byte 44, where the error tests overwrite it. Priority 31 is
    // accepted and 32 refused; callback must not be 0.
    static std::vector<UCHAR> init_request(uint64_t client, std::vector<uint32_t> ids = {}, uint32_t priority = 31,
                                           uint64_t callback = 0x1000, uint32_t emulate = 0) {
        return asio_user::InitRequest(client, ids, priority, callback, emulate);
    }

    // Declared before app, so it is destroyed after it: members go in reverse order, and the
    // client process must be gone before the machine under it.
    DriverMachine m;
    std::shared_ptr<kernel::LocalProcess> app;
};

// Translates to the Win32 code a user-mode caller gets from GetLastError. The numbers used below
// are 1 ERROR_INVALID_FUNCTION, 6 ERROR_INVALID_HANDLE, 24 ERROR_BAD_LENGTH, 31 ERROR_GEN_FAILURE,
// 55 ERROR_DEV_NOT_EXIST, 87 ERROR_INVALID_PARAMETER, 232 ERROR_NO_DATA and 487
// ERROR_INVALID_ADDRESS.
ULONG UserError(NTSTATUS s) { return RtlNtStatusToDosError(s); }

struct Pairs {
    ULONG inputs = 0, outputs = 0;
};
// The running count doubles as the next index to ask for, so this relies on the indexes of a
// direction having no gaps: the first null ends the count.
Pairs PairsOf(CARD_CONTEXT* ctx) {
    Pairs p;
    while (FindPair(ctx, PAIR_INPUT, p.inputs)) ++p.inputs;
    while (FindPair(ctx, PAIR_OUTPUT, p.outputs)) ++p.outputs;
    return p;
}

// Steps build on one another: the ids gathered from the mapped table are checked again in the
// channel information and the card order, and the reads queued before INIT must outlive EXIT and
// CLOSE.
TEST(AsioDeviceTest, SessionInTheLibrarysOrder) {
    AsioDevice d;
    const Pairs pairs = PairsOf(CardContextByNumber(0));
    ASSERT_GT(pairs.inputs, 0u);
    ASSERT_GT(pairs.outputs, 0u);
    auto f = d.open();
    const uint64_t client = d.open_client(*f);
    EXPECT_NE(client, 0u);
    // A second OPEN on the handle is refused; the first client stays.
    uint64_t again = 0;
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_OPEN, nullptr, 0, &again, 8)), 31u);

    // The device table, read-only in the client.
    ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
    uint64_t address = 0;
    ULONG_PTR info = 0;
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 8u);
    // The address belongs to the client process, but the simulated process shares the test's
    // address space, so it can be dereferenced directly.
    auto* table = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->NumInputDevices, pairs.inputs);
    EXPECT_EQ(table->NumOutputDevices, pairs.outputs);
    // The table holds client addresses, not offsets. The layout is one block: header, input
    // entries, output entries. With 3 inputs the outputs start at the header's size plus 3
    // entries.
    EXPECT_EQ(table->InputDevices, address + sizeof(ASIO_DEVICE_TABLE));
    EXPECT_EQ(table->OutputDevices, table->InputDevices + sizeof(ASIO_DEVICE_ENTRY) * pairs.inputs);
    kernel::ViewInfo view{};
    ASSERT_TRUE(d.app->find_view(address, &view));
    EXPECT_FALSE(view.writable);
    std::set<uint32_t> ids;
    // Since the outputs follow the inputs without a gap, one index walks both directions.
    const auto* entries = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(table + 1);
    for (ULONG i = 0; i < pairs.inputs + pairs.outputs; ++i) {
        const ASIO_DEVICE_ENTRY& e = entries[i];
        EXPECT_EQ(e.Direction, i < pairs.inputs ? 0u : 1u) << i;
        // The upper 16 bits are the common base; devices differ in the lower 16.
        EXPECT_EQ(e.DeviceId & 0xFFFF0000u, ASIO_DEVICE_ID_BASE) << i;
        EXPECT_EQ(e.NumChannels, 2u);
        EXPECT_EQ(e.Reference >> 32, 0u) << "no kernel address crosses";
        // Output entries are rebased to their own direction: entry pairs.inputs is output pair 0.
        CHANNEL_PAIR* pair = FindPair(CardContextByNumber(0), i < pairs.inputs ? PAIR_INPUT : PAIR_OUTPUT,
                                      i < pairs.inputs ? i : i - pairs.inputs);
        // The name field is 32 bytes and may be full with no terminator, hence strnlen. A longer
        // pair name is expected cut to its first 32 characters.
        EXPECT_EQ(std::string(e.Name, strnlen(e.Name, 32)), std::string(pair->Name).substr(0, 32));
        ids.insert(e.DeviceId);
    }
    EXPECT_EQ(ids.size(), pairs.inputs + pairs.outputs) << "every device has its own id";

    // INIT (select later) from the buffer-switch thread, three reads pending.
    std::vector<AsioDevice::Read> reads;
    // No switch message is sent in this test, so these reads stay queued until the handle closes
    // at the end.
    for (int i = 0; i < 3; ++i) {
        reads.push_back(d.read(*f, sizeof(ASIO_SWITCH_MSG)));
        EXPECT_EQ(reads.back().issued, STATUS_PENDING);
    }
    auto init = AsioDevice::init_request(client);
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsioLiveEngines(), 1u);
    // A second INIT is refused and keeps the first engine.
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0)), 31u);
    EXPECT_EQ(AsioLiveEngines(), 1u);

    uint32_t channels[2] = {kBad, kBad};
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNELS, &client, 8, channels, 8, &info), STATUS_SUCCESS);
    // Outputs come first, inputs second, and a stereo pair counts as two channels.
    EXPECT_EQ(channels[0], 2 * pairs.outputs);
    EXPECT_EQ(channels[1], 2 * pairs.inputs);

    // Channel information: names from the card's channel numbers, the
    // 24-bit type, ids of the table.
    struct InfoCase {
        int32_t channel, isInput;
        const char* name;
    } infoCases[] = {{0, 1, "DAW In 1"}, {1, 1, "DAW In 2"}, {1, 0, "DAW Out 2"}};
    for (const auto& c : infoCases) {
        ASIO_CHANNEL_INFO_EX ci{};
        // The structure is input and output at once: Channel and IsInput go in through the output
        // buffer, while the input buffer carries just the client handle.
        ci.Channel = c.channel;
        ci.IsInput = c.isInput;
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &ci, sizeof ci, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 56u);
        // No buffers have been created, so no channel is active.
        EXPECT_EQ(ci.IsActive, 0);
        EXPECT_EQ(ci.Type, 27);
        EXPECT_STREQ(ci.Name, c.name);
        EXPECT_TRUE(ids.count(ci.DeviceId)) << c.name;
    }
    ASIO_CHANNEL_INFO_EX far{};
    // Channels count from 0, so twice the number of pairs is the first number past the end.
    far.Channel = static_cast<int32_t>(2 * pairs.inputs);
    far.IsInput = 1;
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &far, sizeof far)), 31u);

    // Rates: nothing selected, the rate is remembered.
    uint32_t rate = 0;
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_SAMPLE_RATE, &client, 8, &rate, 4), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    // Packing makes this 12 bytes, the length the request passes. The offsets would be 0 and 8
    // anyway, but the 8-byte alignment would pad the size to 16.
    const struct {
        uint64_t client;
        uint32_t rate;
    } __attribute__((packed)) set{client, 96000};
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_SET_SAMPLE_RATE, &set, 12, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_SAMPLE_RATE, &client, 8, &rate, 4), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);

    // The clock setups: 100 bytes hold two records, the present setup
    // (current) and the first card's internal clock.
    std::array<UCHAR, 100> clocks{};
    const struct {
        uint64_t client;
        uint32_t unused;
    } __attribute__((packed)) clockIn{client, 0};
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CLOCK_SOURCES, &clockIn, 12, clocks.data(), 100, &info), STATUS_SUCCESS);
    // Two records of 48 bytes; the 4 bytes left over of the 100 hold no whole record and are not
    // counted.
    ASSERT_EQ(info, 96u);
    ASIO_CLOCK_SOURCE src;
    std::memcpy(&src, clocks.data(), sizeof src);
    EXPECT_EQ(src.Index, 0);
    EXPECT_EQ(src.AssociatedChannel, -1);
    EXPECT_EQ(src.IsCurrentSource, 1);
    EXPECT_STREQ(src.Name, "Present Clock Setup");
    // The second record starts at 48. It is copied out because a byte array promises no alignment
    // for the structure.
    std::memcpy(&src, clocks.data() + 48, sizeof src);
    EXPECT_EQ(src.Index, 1);
    EXPECT_EQ(src.AssociatedGroup, -1);
    EXPECT_EQ(src.IsCurrentSource, 0);
    EXPECT_STREQ(src.Name, "Internal");

    // The card order: one, holding every device; order 1 has none.
    uint32_t count = 0;
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER_COUNT, &client, 8, &count, 4), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    const struct {
        uint64_t client;
        uint32_t order;
    } __attribute__((packed)) order0{client, 0}, order1{client, 1};
    ASIO_CARD_ORDER order{};
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER, &order0, 12, &order, sizeof order), STATUS_SUCCESS);
    EXPECT_EQ(order.NumDeviceIds, pairs.inputs + pairs.outputs);
    EXPECT_STREQ(order.Name, "Dravik Vantor I Single/Multicard");
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER, &order1, 12, &order, sizeof order)), 31u);
    // Two slots more than there are ids, so a write past the reported length would show in the
    // last one.
    std::vector<uint32_t> orderIds(order.NumDeviceIds + 2, kBad);
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER_IDS, &order0, 12, orderIds.data(),
                     static_cast<ULONG>(4 * orderIds.size()), &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info, 4u * order.NumDeviceIds);
    // Compared as sets: the ids must be those of the device table, in whatever sequence the order
    // lists them.
    EXPECT_EQ(std::set<uint32_t>(orderIds.begin(), orderIds.begin() + order.NumDeviceIds), ids);
    EXPECT_EQ(orderIds.back(), kBad);
    // Unlike the request for the order itself, which refuses order 1, asking for its ids succeeds
    // and returns 0 bytes.
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER_IDS, &order1, 12, orderIds.data(), 8, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);

    // EXIT, then a second EXIT is refused; CLOSE.
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0)), 31u);
    // EXIT takes the engine but leaves the client: the handle is still known, and the call fails
    // for want of an engine (232). After CLOSE the same handle is unknown (6).
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_GET_CHANNELS, &client, 8, channels, 8)), 232u);
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(d.app->views().empty()) << "the device table's view went with the client";
    EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_GET_CARD_ORDER_COUNT, &client, 8, &count, 4)), 6u);
    // Reads belong to the file handle, not to the client, so EXIT and CLOSE leave them pending and
    // closing the handle cancels them.
    for (auto& r : reads) EXPECT_FALSE(r.end->done.load());
    f->close();
    for (auto& r : reads) {
        ASSERT_TRUE(r.end->done.load());
        EXPECT_EQ(r.end->status, STATUS_CANCELLED);
        EXPECT_EQ(r.end->information, 0u);
    }
    EXPECT_EQ(CardContextByNumber(0)->InUseCount, 0);
    // The test's hold on the file ends before the card is pulled and the machine shut down.
    f.reset();
    EXPECT_EQ(d.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(d.m.shutdown(), "");
}

// Each row: a function, its input and output sizes, what user mode sees.
TEST(AsioDeviceTest, ErrorCodesAsUserModeSeesThem) {
    AsioDevice d;
    auto f = d.open();
    const uint64_t client = d.open_client(*f);
    // The client handle fills the first 8 input bytes and zeros follow. The output is larger than
    // the longest length in the table, 4100.
    std::vector<UCHAR> in(64, 0), out(4200, 0);
    std::memcpy(in.data(), &client, 8);
    auto init = AsioDevice::init_request(client);
    struct Row {
        const char* what;
        ULONG fn;
        int inLength;  // -1: no input buffer
        int outLength;  // -1: no output buffer
        ULONG error;
    } rows[] = {
        {"function past 0x81C", 0x81D, 8, 8, 1},
        {"unknown client handle", IOCTL_ASIO_GET_CARD_ORDER_COUNT, -2, 4, 6},
        {"no input", IOCTL_ASIO_GET_CARD_ORDER_COUNT, -1, 4, 87},
        {"short input", IOCTL_ASIO_CLOSE, 4, -1, 31},
        {"no output", IOCTL_ASIO_GET_CARD_ORDER_COUNT, 8, -1, 87},
        {"short output", IOCTL_ASIO_GET_CARD_ORDER, 12, 67, 31},
        {"engine before INIT", IOCTL_ASIO_GET_CHANNELS, 8, 8, 232},
        {"engine before INIT", IOCTL_ASIO_GET_CHANNEL_STATES, 8, 4100, 232},
        {"size list without input", IOCTL_ASIO_MAP_BUFFER_SIZE_LIST, -1, 20, 87},
        {"size list short output", IOCTL_ASIO_MAP_BUFFER_SIZE_LIST, 8, 19, 31},
    };
    for (const Row& r : rows) {
        std::vector<UCHAR> inBytes = in;
        // The value -2, not listed at the field, means 8 bytes of input with one byte of the
        // handle altered, so that it no longer matches the open client.
        if (r.inLength == -2) inBytes[0] ^= 0x5A;
        const ULONG inLength = r.inLength < 0 ? 8 : static_cast<ULONG>(r.inLength);
        const NTSTATUS s = d.call(*f, r.fn, r.inLength == -1 ? nullptr : inBytes.data(), r.inLength == -1 ? 0 : inLength,
                                  r.outLength < 0 ? nullptr : out.data(), r.outLength < 0 ? 0 : r.outLength);
        EXPECT_EQ(UserError(s), r.error) << r.what;
    }

    // The init request's own checks, in order.
    struct InitRow {
        const char* what;
        std::vector<UCHAR> bytes;
        ULONG error;
    } inits[] = {
        {"priority 32", AsioDevice::init_request(client, {}, 32), 31},
        {"priority 32 before a count past every device", [&] {
             auto b = AsioDevice::init_request(client, {}, 32);
             // Multiplied by 4 in 32 bits, this count wraps to 4, the size of a single id.
             // Combined with priority 32 the answer is 31 and not the 87 of the last row, which
             // shows that the priority is checked first.
             const uint32_t huge = 0x40000001;
             std::memcpy(b.data() + 44, &huge, 4);
             return b;
         }(), 31},
        {"three ids in 52 bytes", [&] {
             auto b = AsioDevice::init_request(client, {ASIO_DEVICE_ID_BASE});
             // The count claims three ids while the request carries one, so the length check must
             // refuse it before the missing ids are read.
             const uint32_t three = 3;
             std::memcpy(b.data() + 44, &three, 4);
             return b;
         }(), 31},
        {"callback 0", AsioDevice::init_request(client, {}, 31, 0), 487},
        {"unknown device", AsioDevice::init_request(client, {ASIO_DEVICE_ID_BASE | 0x7777}), 55},
        {"a count past every device", [&] {
             auto b = AsioDevice::init_request(client);
             // The same count with a valid priority: now the count itself is refused, with 87.
             const uint32_t huge = 0x40000001;
             std::memcpy(b.data() + 44, &huge, 4);
             return b;
         }(), 87},
    };
    for (const auto& r : inits)
        EXPECT_EQ(UserError(d.call(*f, IOCTL_ASIO_INIT, r.bytes.data(), static_cast<ULONG>(r.bytes.size()), nullptr, 0)),
                  r.error)
            << r.what;
    EXPECT_EQ(AsioLiveEngines(), 0u) << "a refused INIT leaves no engine";

    // Succeeds after all the refusals above. The engine has no devices and no output-ready
    // emulation, which is what the first rows of the next table depend on.
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0), STATUS_SUCCESS);
    // Two 16-byte requests: one buffer with the unaccepted size 100, and no buffers with size 512,
    // so that each row fails for a single reason.
    const struct {
        uint64_t client;
        int32_t count;
        int32_t size;
    } __attribute__((packed)) create{client, 1, 100}, none{client, 0, 512};
    std::array<UCHAR, 48> infos{};
    // An error of 0 in a row does not mean success; the loop below turns it into an expected 31.
    struct After {
        const char* what;
        ULONG fn;
        const void* in;
        ULONG inLength;
        ULONG outLength;
        ULONG error;
    } after[] = {
        {"output ready without the emulation", IOCTL_ASIO_OUTPUT_READY, &client, 8, 0, 1},
        {"start without devices", IOCTL_ASIO_START, &client, 8, 0, 232},
        {"stop without devices", IOCTL_ASIO_STOP, &client, 8, 0, 232},
        {"buffer size 100", IOCTL_ASIO_CREATE_BUFFERS, &create, 16, 24, 24},
        {"no buffers asked", IOCTL_ASIO_CREATE_BUFFERS, &none, 16, 24, 87},
        {"select nothing", IOCTL_ASIO_SELECT_DEVICES, init.data(), 52, 0, 232},
        {"set clock source past the list", IOCTL_ASIO_SET_CLOCK_SOURCE, in.data(), 12, 8, 0},
    };
    // The first index past the list, as valid ones run from 0 to kMaxClockSetups - 1. It is
    // written after the table is built, yet the row sees it because it holds a pointer into the
    // same bytes.
    const uint32_t past = kMaxClockSetups;
    std::memcpy(in.data() + 8, &past, 4);
    for (const auto& r : after)
        EXPECT_EQ(UserError(d.call(*f, r.fn, r.in, r.inLength, r.outLength ? infos.data() : nullptr, r.outLength)),
                  r.error == 0 ? 31u : r.error)
            << r.what;

    // Reads: under 16 bytes fail at once.
    auto small = d.read(*f, 15);
    // Refused when issued and never queued. A read of 16 bytes or more is queued, and one too
    // short for a message fails only once a message arrives, as the next test shows.
    EXPECT_EQ(small.issued, STATUS_BUFFER_TOO_SMALL);
    f->close();
    EXPECT_EQ(AsioLiveEngines(), 0u) << "CLEANUP exits the client";
}

// The three reads straddle the message size of 124 bytes: one byte short, exact, and with room to
// spare. They are consumed oldest first, one per message.
TEST(AsioDeviceTest, SwitchMessagesFillTheOldestReadWithNoStaleBytes) {
    AsioDevice d;
    auto f = d.open();
    const uint64_t client = d.open_client(*f);
    auto init = AsioDevice::init_request(client);
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0), STATUS_SUCCESS);
    auto tooSmall = d.read(*f, 123);
    auto first = d.read(*f, 124);
    auto second = d.read(*f, 200);
    // This lookup is paired with the AsioReleaseClient near the end of the test.
    ASIO_CLIENT* c = AsioClientOfFile(f->file_object());
    ASSERT_NE(c, nullptr);
    // The header at queue time: the read's length less 16, an opaque id.
    const auto send = [&](ULONG index) {
        KIRQL irql;
        // At DISPATCH_LEVEL a thread may neither wait nor touch paged memory, so sending a message
        // and completing the read must manage without both.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        AsioSendBufferSwitch(c, index);
        KeLowerIrql(irql);
    };
    send(0);
    ASSERT_TRUE(tooSmall.end->done.load());
    EXPECT_EQ(tooSmall.end->status, STATUS_BUFFER_TOO_SMALL);
    // The message that did not fit is spent on the read it failed; it does not move on to the next
    // one.
    EXPECT_FALSE(first.end->done.load());
    // The engine is never started here, so the test sets by hand the state the message is built
    // from and can expect exact values back.
    c->Running = 1;
    c->SamplePosition = 4096;
    c->SwitchTime = 123456789;
    send(1);
    ASSERT_TRUE(first.end->done.load());
    EXPECT_EQ(first.end->status, STATUS_SUCCESS);
    EXPECT_EQ(first.end->information, 124u);
    ASIO_SWITCH_MSG msg;
    std::memcpy(&msg, first.buffer, sizeof msg);
    // The unary plus hands EXPECT_EQ a copy of the value; the macro would otherwise bind a
    // reference to the field, which is not allowed for a packed one.
    EXPECT_EQ(+msg.Code, NTFY_ASIO_SWITCH);
    // 124 bytes read less the 16 bytes of header.
    EXPECT_EQ(+msg.Length, 108u);
    EXPECT_EQ(+msg.Client, client);
    EXPECT_EQ(+msg.BufferIndex, 1u);
    EXPECT_EQ(+msg.Cookie, 0x1122334455667788ull);
    EXPECT_EQ(+msg.SamplePosition, 4096u);
    EXPECT_EQ(+msg.SystemTime, 123456789u);
    EXPECT_LT(+msg.Reserved, 0x10000u) << "the read's reference is an id, not an address";
    for (UCHAR b : msg.Unused) EXPECT_EQ(b, 0) << "no pool bytes reach the client";
    c->Running = 0;
    send(0);
    ASSERT_TRUE(second.end->done.load());
    // A client that is not running gets no switch, but the message still uses up the oldest read
    // and completes it with an error.
    EXPECT_EQ(second.end->status, STATUS_INVALID_DEVICE_STATE);
    AsioReleaseClient(c);
    send(0);  // no read queued: nothing happens
    f->close();
}

TEST(AsioDeviceTest, AClientKilledOrClosedByAnotherProcessLeavesNothing) {
    // Each pass builds its own machine and process, so it has to take them down completely before
    // the next one starts.
    for (bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "closed by another process");
        AsioDevice d;
        auto f = d.open();
        const uint64_t client = d.open_client(*f);
        ASIO_MAP_DEVICE_TABLE_INPUT map{client, 0};
        uint64_t address = 0;
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_MAP_DEVICE_TABLE, &map, sizeof map, &address, 8), STATUS_SUCCESS);
        auto init = AsioDevice::init_request(client);
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0), STATUS_SUCCESS);
        std::array<UCHAR, 4100> status{};
        // The status buffer lives in the client's memory and is registered by address, so the
        // driver holds on to user memory that has to be let go when the client vanishes.
        auto* statusBuf = static_cast<UCHAR*>(d.app->allocate_user(4100));
        const struct {
            uint64_t client;
            uint64_t address;
        } __attribute__((packed)) setStatus{client, reinterpret_cast<uint64_t>(statusBuf)};
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_SET_STATUS_BUFFER, &setStatus, 16, nullptr, 0), STATUS_SUCCESS);
        // Against its own previous answer nothing changed (the first answer
        // may differ from the zeros by the clocks' lock states).
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNEL_STATES, &client, 8, status.data(), 4100), STATUS_SUCCESS);
        ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNEL_STATES, &client, 8, status.data(), 4100), STATUS_SUCCESS);
        // Despite its name, 1 in the first four bytes says that the states equal those of the
        // previous answer, which the same array carried into the second call.
        uint32_t changed = 0;
        std::memcpy(&changed, status.data(), 4);
        EXPECT_EQ(changed, 1u);
        std::vector<AsioDevice::Read> reads;
        // The engine is not started, so no message completes these; the end of the client has to.
        for (int i = 0; i < 3; ++i) reads.push_back(d.read(*f, 124));
        if (kill) {
            // As a process ends: its I/O is cancelled, its handles closed.
            EXPECT_EQ(kernel::io::cancel_process_io(d.app->eprocess(), 1'000'000'000), 0u);
            // The handle is closed in the context of its own process, and the process is
            // terminated only after that, so cleanup still finds its address space.
            kernel::run_in_process(*d.app, [&] { f->close(); });
            d.app->terminate();
        } else {
            auto other = kernel::create_process(u"other.exe");
            // Cleanup now runs inside other.exe, although the table's view and the status buffer
            // belong to asiohost.exe. It must reach the same end result without relying on the
            // current process.
            kernel::run_in_process(*other, [&] { f->close(); });
        }
        for (auto& r : reads) {
            ASSERT_TRUE(r.end->done.load());
            EXPECT_EQ(r.end->status, STATUS_CANCELLED);
        }
        EXPECT_EQ(AsioLiveEngines(), 0u);
        // The file and the reads are dropped before the card is unplugged and the machine shut
        // down.
        f.reset();
        reads.clear();
        EXPECT_EQ(d.m.unplug(0), STATUS_SUCCESS);
        EXPECT_EQ(d.m.shutdown(), "");
    }
}

// Devices of cards that come and go never share channel numbers, and the
// device's "Devices" value goes with it.
TEST(AsioDeviceTest, NumberingGivesACardThatComesBackFreeChannels) {
    AsioDevice d({0x4780, 0x4780});
    CARD_CONTEXT* first = CardContextByNumber(0);
    CARD_CONTEXT* second = CardContextByNumber(1);
    // Collects direction and first channel of each registered device. A multiset keeps duplicates,
    // which a set would hide.
    const auto channels = [] {
        std::multiset<std::pair<ULONG, ULONG>> used;
        for (ASIO_DEVICE* dev = AsioFirstDevice(); dev; dev = AsioNextDevice(dev))
            used.insert({dev->IsInput, dev->FirstChannel});
        return used;
    };
    // Copying into a set drops duplicates, so equal sizes mean none existed: (1,0), (1,2), (1,2)
    // gives 2 against 3 and fails.
    const auto unique = [](const std::multiset<std::pair<ULONG, ULONG>>& s) {
        return std::set<std::pair<ULONG, ULONG>>(s.begin(), s.end()).size() == s.size();
    };
    const size_t all = channels().size();
    // Twice the first card's pairs, as both slots hold the same model.
    ASSERT_EQ(all, 2u * (PairsOf(first).inputs + PairsOf(first).outputs));
    EXPECT_TRUE(unique(channels()));
    // The first card re-initialises: its devices go, then come back.
    UnregisterCardAsio(first);
    // The second card's devices must stay registered, which leaves exactly half.
    EXPECT_EQ(channels().size(), all / 2);
    ASSERT_EQ(RegisterCardAsio(first), 1);
    EXPECT_EQ(channels().size(), all);
    EXPECT_TRUE(unique(channels())) << "the card took free numbers";
    // Sample types: 24 bits right-justified in 4 bytes.
    for (ASIO_DEVICE* dev = AsioFirstDevice(); dev; dev = AsioNextDevice(dev)) EXPECT_EQ(dev->SampleType, 27);
    (void)second;
    // The ASIO device's "Devices" value goes with the device.
    const std::u16string devices = std::u16string(kServiceKey) + u"\\parameters\\Devices";
    // The lookup gives an optional, so a missing value fails this comparison too.
    EXPECT_EQ(testmachine::kreg::dword(devices.c_str(), u"tavrinzx8Asio000"), 0xC216u);
    DeleteAsioDevice();
    EXPECT_FALSE(testmachine::kreg::dword(devices.c_str(), u"tavrinzx8Asio000").has_value());
    ASSERT_EQ(CreateAsioDevice(), STATUS_SUCCESS);
    EXPECT_EQ(testmachine::kreg::dword(devices.c_str(), u"tavrinzx8Asio000"), 0xC216u);
}

// A fixed selection numbers its channels per direction from 0, in the
// order of its devices, as GET_CHANNELS counts them: a device of the second
// card is reachable wherever it stands in the list.
TEST(AsioDeviceTest, AFixedSelectionNumbersItsChannelsInTheOrderOfItsDevices) {
    AsioDevice d({0x4780, 0x4780});
    using asio_user::DeviceOfPair;
    // The selection mixes cards, directions and pair indexes on purpose, so that neither card
    // order nor pair order would produce the expected numbers. The digit in the variable names is
    // the card, not the pair: in0 is input pair 2 of card 0.
    const ASIO_DEVICE* out1 = DeviceOfPair(FindPair(CardContextByNumber(1), PAIR_OUTPUT, 1));
    const ASIO_DEVICE* in0 = DeviceOfPair(FindPair(CardContextByNumber(0), PAIR_INPUT, 2));
    const ASIO_DEVICE* out0 = DeviceOfPair(FindPair(CardContextByNumber(0), PAIR_OUTPUT, 0));
    ASSERT_TRUE(out1 && in0 && out0);
    auto f = d.open();
    const uint64_t client = d.open_client(*f);
    auto init = AsioDevice::init_request(client, {out1->DeviceId, in0->DeviceId, out0->DeviceId});
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0), STATUS_SUCCESS);
    uint32_t channels[2] = {kBad, kBad};
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNELS, &client, 8, channels, 8), STATUS_SUCCESS);
    // Two output devices and one input device, with two channels each.
    EXPECT_EQ(channels[0], 4u);
    EXPECT_EQ(channels[1], 2u);
    // The name follows the card's own numbering, not the selection's. With a card starting at 0, a
    // pair starting at 2 and parity 1 the label ends in 4.
    const auto name = [](const char* kind, const ASIO_DEVICE* dev, ULONG parity) {
        return std::string("DAW ") + kind + " " +
               std::to_string(dev->Card->FirstChannel + dev->Pair->FirstChannel + parity + 1);
    };
    struct Case {
        int32_t channel, isInput;
        // The input device between the two outputs takes no output number: outputs 0 and 1 are
        // out1, 2 and 3 are out0, and input numbering starts again at 0. The first number past
        // either end and -1 are refused.
        const ASIO_DEVICE* device;  // nullptr: not a channel of the selection
    } cases[] = {{0, 0, out1}, {1, 0, out1}, {2, 0, out0}, {3, 0, out0}, {4, 0, nullptr},
                 {0, 1, in0},  {1, 1, in0},  {2, 1, nullptr}, {-1, 1, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.isInput ? "input " : "output ") + std::to_string(c.channel));
        ASIO_CHANNEL_INFO_EX ci{};
        ci.Channel = c.channel;
        ci.IsInput = c.isInput;
        const NTSTATUS st = d.call(*f, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &ci, sizeof ci);
        if (!c.device) {
            EXPECT_EQ(UserError(st), 31u);
            continue;
        }
        ASSERT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(ci.DeviceId, c.device->DeviceId);
        // The lowest bit of the channel number picks the first or second channel of its pair.
        EXPECT_EQ(ci.Name, name(c.isInput ? "In" : "Out", c.device, ULONG(c.channel) & 1));
    }
    // Buffers for the channels so numbered; one past them is refused.
    const auto create = [&](std::vector<std::pair<int32_t, int32_t>> wanted) {
        std::vector<ASIO_BUFFER_INFO> infos(wanted.size());
        for (size_t i = 0; i < wanted.size(); ++i) {
            infos[i].IsInput = wanted[i].second;
            infos[i].ChannelNum = wanted[i].first;
        }
        const struct {
            uint64_t client;
            int32_t count, size;
        } __attribute__((packed)) in{client, static_cast<int32_t>(infos.size()), 256};
        return d.call(*f, IOCTL_ASIO_CREATE_BUFFERS, &in, 16, infos.data(), static_cast<ULONG>(24 * infos.size()));
    };
    // Channel 0 is valid, but one bad number refuses the whole request. The create that follows
    // succeeds, so the refusal leaves no buffers standing in its way.
    EXPECT_EQ(UserError(create({{0, 0}, {4, 0}})), 31u);
    ASSERT_EQ(create({{2, 0}, {3, 0}, {0, 1}}), STATUS_SUCCESS);
    ASIO_CHANNEL_INFO_EX active{};
    // IsInput stays 0 from the initialiser, so this asks for output 2, the first channel of out0.
    active.Channel = 2;
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &active, sizeof active), STATUS_SUCCESS);
    EXPECT_EQ(active.IsActive, 1) << "card 0's output has its buffers";
    active.Channel = 0;
    ASSERT_EQ(d.call(*f, IOCTL_ASIO_GET_CHANNEL_INFO, &client, 8, &active, sizeof active), STATUS_SUCCESS);
    EXPECT_EQ(active.IsActive, 0) << "card 1's output has none";
    // Taken down in reverse: buffers, engine, client, handle, then the cards.
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_DISPOSE_BUFFERS, &client, 8, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), STATUS_SUCCESS);
    f->close();
    f.reset();
    EXPECT_EQ(d.m.unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(d.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(d.m.shutdown(), "");
}

// A card that leaves (removal, FPGA re-initialisation) does so under the
// device mutex and takes each client's mutex; a client's request waiting for
// the device mutex meanwhile holds no client mutex, so both go on.
TEST(AsioDeviceTest, ACardLeavingWhileARequestWaitsForTheDeviceMutexHoldsNeither) {
    using namespace std::chrono_literals;
    AsioDevice d;
    uint32_t id = 0;
    // Keeps the first output device found; an id of 0 stands for none yet, which works because
    // device ids carry the nonzero base.
    for (ASIO_DEVICE* dev = AsioFirstDevice(); dev; dev = AsioNextDevice(dev))
        if (!dev->IsInput && !id) id = dev->DeviceId;
    auto f = d.open();
    const uint64_t client = d.open_client(*f);
    std::atomic<bool> held{false}, left{false}, initialised{false};
    // Not atomic: the request thread writes it and the test reads it only after joining that
    // thread.
    NTSTATUS initStatus = STATUS_PENDING;
    std::thread leaving([&] {
        DeviceMutexLock(TRUE);  // as the reset's request holds it
        held = true;
        std::this_thread::sleep_for(300ms);  // the INIT below is waiting by now
        AsioCardLeaves(CardContextByNumber(0));
        left = true;
        DeviceMutexLock(FALSE);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    std::thread request([&] {
        auto init = AsioDevice::init_request(client, {id});
        initStatus = d.call(*f, IOCTL_ASIO_INIT, init.data(), static_cast<ULONG>(init.size()), nullptr, 0);
        initialised = true;
    });
    // Polls for at most 500 times 10 ms, about 5 seconds, instead of joining, since a join would
    // hang on a deadlock.
    for (int i = 0; i < 500 && !(left && initialised); ++i) std::this_thread::sleep_for(10ms);
    if (!(left && initialised)) {
        // Deadlocked: the threads can never be joined.
        std::fprintf(stderr, "the card's leave and the INIT wait for each other\n");
        // Ends the process without running destructors: destroying a std::thread that is still
        // joinable would call std::terminate.
        std::_Exit(1);
    }
    leaving.join();
    request.join();
    // The id was read before the card left, and INIT still has to resolve it afterwards, so the
    // leave must not take the device off the list.
    EXPECT_EQ(initStatus, STATUS_SUCCESS);
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_EXIT, &client, 8, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(d.call(*f, IOCTL_ASIO_CLOSE, &client, 8, nullptr, 0), STATUS_SUCCESS);
    f->close();
    f.reset();
    EXPECT_EQ(d.m.unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(d.m.shutdown(), "");
}

// Right-justified samples in 4 bytes have a type per width: 16, 18, 20 and 24 bits give 24 to 27.
// Left-justified ones share 18 whatever their width, and 32 bits fill the container, so
// justification makes no difference there. A result of -1 means no type fits: right-justified 24
// bits in 3 bytes, or 24 bits in a 2-byte container.
TEST(AsioDeviceTest, SampleTypesOfBlockLayouts) {
    struct Case {
        BOOLEAN isFloat;
        ULONG bytes, bits;
        BOOLEAN right;
        LONG type;
    } cases[] = {
        {TRUE, 4, 32, FALSE, 19},  {TRUE, 8, 64, FALSE, 20}, {FALSE, 4, 16, TRUE, 24}, {FALSE, 4, 18, TRUE, 25},
        {FALSE, 4, 20, TRUE, 26},  {FALSE, 4, 24, TRUE, 27}, {FALSE, 2, 16, FALSE, 16}, {FALSE, 3, 24, FALSE, 17},
        {FALSE, 4, 20, FALSE, 18}, {FALSE, 4, 32, FALSE, 18}, {FALSE, 4, 32, TRUE, 18}, {FALSE, 3, 24, TRUE, -1},
        {FALSE, 2, 24, FALSE, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsioSampleType(c.isFloat, c.bytes, c.bits, c.right), c.type)
            << int(c.isFloat) << " " << c.bytes << " " << c.bits << " " << int(c.right);
}

}  // namespace
