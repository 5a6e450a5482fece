// The channel-pair requests of a started card's request channel: the pair
// check and state, the routes and the output volumes with their change
// notifications.
#include <mutex>

#include "driver_machine.h"
#include "pair/pair.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;

// Keeps the values of output-volume notifications in arrival order and drops other codes. Delivery
// and reading take the same mutex, so a test can collect values while events still come in.
class Volumes : public kernel::io::DeviceEventSink {
public:
    void custom_event(const GUID&, LONG, std::span<const UCHAR> data) override {
        // The struct starts zeroed and the copy stops at the shorter size, so a short payload
        // leaves zeros and a long one cannot overrun d.
        COREIF_NOTIFY_DATA d{};
        std::memcpy(&d, data.data(), std::min(data.size(), sizeof d));
        std::lock_guard<std::mutex> g(mutex);
        if (d.Code == NTFY_OUTPUT_VOLUME) values.push_back(d.Value);
    }
    // Empties the list as it returns it, so each call yields just the values that came since the
    // previous call.
    std::vector<uint32_t> taken() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(values, {});
    }
    std::mutex mutex;
    std::vector<uint32_t> values;
};

// A reply taken apart: the result code, the length the driver reports and the payload. The data
// has the full room given to Send, however small the reported length is.
struct Reply {
    int32_t result = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;
    template <class T>
    T as() const {
        // Bytes the payload lacks stay zero, so a zero field can also mean a short reply; the
        // tests check length for that.
        T t{};
        std::memcpy(&t, data.data(), std::min(sizeof t, data.size()));
        return t;
    }
};

class CoreIfPair : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = m_.plug_started(0, kZx8);
        ASSERT_TRUE(instance_);
        h_ = m_.open_coreif(0);
        ASSERT_TRUE(h_);
        ASSERT_EQ(kernel::io::watch_device(*h_, events_, &token_), STATUS_SUCCESS);
    }
    // The watch ends before the file it was set on closes, and pending work drains before
    // shutdown, whose text must be empty: anything still held would show there.
    void TearDown() override {
        token_.reset();
        h_.reset();
        kernel::io::wait_idle();
        EXPECT_EQ(m_.shutdown(), "");
    }
    template <class T>
    Reply Send(ULONG code, int32_t id, const T& args, size_t room) {
        // The request is a 4-byte id followed by the arguments, the reply an 8-byte header
        // followed by room bytes. A volume query thus sends 4 + 8 = 12 bytes and takes 16. The
        // ioctl itself must succeed even for a refused request; the refusal is in the result
        // field.
        std::vector<uint8_t> in(4 + sizeof args), out(8 + room);
        std::memcpy(in.data(), &id, 4);
        std::memcpy(in.data() + 4, &args, sizeof args);
        EXPECT_EQ(m_.ioctl(*h_, code, in.data(), ULONG(in.size()), out.data(), ULONG(out.size())), STATUS_SUCCESS);
        Reply r;
        std::memcpy(&r.result, out.data(), 4);
        std::memcpy(&r.length, out.data() + 4, 4);
        r.data.assign(out.begin() + 8, out.end());
        return r;
    }
    CARD_CONTEXT* Context() { return instance_->Context; }
    // Waits for queued notifications to be delivered first; without that, an expected value could
    // be missed and turn up in the next step.
    std::vector<uint32_t> Notified() {
        kernel::io::wait_idle();
        return events_->taken();
    }

    DriverMachine m_;
    CARD_INSTANCE* instance_ = nullptr;
    std::unique_ptr<kernel::io::UserFile> h_;
    std::shared_ptr<Volumes> events_ = std::make_shared<Volumes>();
    kernel::io::WatchToken token_;
};

// The steps build on each other: whether one notifies depends on the volume the channel holds by
// then. A notification carries the channel in its upper 16 bits and the clamped volume below, so
// channel 3 at 0x1234 gives 0x31234.
TEST_F(CoreIfPair, OutputVolumeIsClampedAndAnnouncedOnlyWhenItChanges) {
    struct Step {
        int32_t outChn, volume;
        int32_t stored;
        std::vector<uint32_t> notified;
    } const steps[] = {
        {0, 0x8000, 0x8000, {}},  // already unity
        {0, 0x4000, 0x4000, {0x4000}},
        {0, 0x4000, 0x4000, {}},
        {3, 0x9000, 0x8000, {}},  // clamped to the unity it has
        {3, 0x1234, 0x1234, {(3u << 16) | 0x1234}},
        {3, 0x9000, 0x8000, {(3u << 16) | 0x8000}},
        {3, 0x9000, 0x8000, {}},
        {5, -7, 0, {(5u << 16) | 0}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.outChn << " " << std::hex << s.volume);
        const COREIF_VOLUME v{s.outChn, s.volume};
        EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_OUTPUT_VOLUME, v, 0).result, COREIF_RES_OK);
        EXPECT_EQ(Notified(), s.notified);
        // The query carries the requested volume, so after 0x9000 an answer of 0x8000 must come
        // from the stored state and not from an echo of the input.
        const Reply r = Send(IOCTL_COREIF_GET, COREIF_REQ_OUTPUT_VOLUME, v, sizeof v);
        EXPECT_EQ(r.result, COREIF_RES_OK);
        EXPECT_EQ(r.length, 8);
        EXPECT_EQ(r.as<COREIF_VOLUME>().Volume, s.stored);
        EXPECT_EQ(Context()->DspTable->Shadow[s.outChn] & 0xFFFF, ULONG(s.stored));
    }
    const COREIF_VOLUME missing{64, 0x100};  // 32 output channels
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_OUTPUT_VOLUME, missing, 0).result, COREIF_RES_FAIL);
    EXPECT_EQ(Send(IOCTL_COREIF_GET, COREIF_REQ_OUTPUT_VOLUME, missing, 8).result, COREIF_RES_FAIL);
    const COREIF_VOLUME negative{-1, 0x100};
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_OUTPUT_VOLUME, negative, 0).result, COREIF_RES_FAIL);
}

TEST_F(CoreIfPair, RoutesOfMissingAndInputPairsAreRefused) {
    // Pair number and one route for each of its two channels, 20 bytes in all, which is the reply
    // length expected below.
    struct PairRoute {
        int32_t pair;
        PAIR_ROUTE route[2];
    };
    const Reply got = Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_ROUTE_GET, PairRoute{2, {}}, 20);
    EXPECT_EQ(got.result, COREIF_RES_OK);
    EXPECT_EQ(got.length, 20);
    const PairRoute r = got.as<PairRoute>();
    EXPECT_EQ(r.pair, 2);
    EXPECT_EQ(r.route[0].Mode, 1);
    EXPECT_EQ(r.route[1].Mode, 1);
    // 32 output channels make pairs 0 to 15, so 16 is the first one missing.
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_ROUTE_GET, PairRoute{16, {}}, 20).result, COREIF_RES_FAIL);
    const PairRoute bad{16, {{1, 0}, {1, 0}}};
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_ROUTE_SET, bad, 0).result, COREIF_RES_FAIL);
    // Pair 0 exists and its second route has a mode the card itself reports, which leaves mode 0
    // as the reason for the refusal.
    const PairRoute mode0{0, {{0, 0}, {1, 0}}};
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_ROUTE_SET, mode0, 0).result, COREIF_RES_FAIL);
    const COREIF_ROUTE beyond{1, 2, 32};
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_OUTPUT_ROUTE, beyond, 0).result, COREIF_RES_FAIL);
    const COREIF_ROUTE missing{32, 1, 0};
    EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_OUTPUT_ROUTE, missing, 0).result, COREIF_RES_FAIL);
    // The refused request above named channel 1, so reading that channel back shows that the
    // refusal left its route alone.
    const Reply half = Send(IOCTL_COREIF_GET, COREIF_REQ_OUTPUT_ROUTE, COREIF_ROUTE{1, 0, 0}, 12);
    EXPECT_EQ(half.result, COREIF_RES_OK);
    EXPECT_EQ(half.as<COREIF_ROUTE>().Mode, 1);
    EXPECT_EQ(Context()->DspTable->Shadow[1] & 0x80000000u, 0u);
}

TEST_F(CoreIfPair, PairCheckAndStateDescribeThePair) {
    // The 77 in Reserved has to come back as 0, which shows the reply is filled in and not just
    // copied from the request.
    const COREIF_PAIR_ARGS exists{BLOCK_AES, PAIR_INPUT, 3, 77};
    const Reply check = Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_CHECK, exists, 16);
    EXPECT_EQ(check.result, COREIF_RES_OK);
    EXPECT_EQ(check.length, 16);
    EXPECT_EQ(check.as<COREIF_PAIR_ARGS>().Pair, 3);
    EXPECT_EQ(check.as<COREIF_PAIR_ARGS>().Reserved, 0);
    for (const COREIF_PAIR_ARGS& missing : {COREIF_PAIR_ARGS{BLOCK_AES, PAIR_INPUT, 4, 0},
                                            COREIF_PAIR_ARGS{4, PAIR_OUTPUT, 0, 0},
                                            COREIF_PAIR_ARGS{0, 2, 0, 0}, COREIF_PAIR_ARGS{-1, 0, 0, 0}})
        EXPECT_EQ(Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_CHECK, missing, 16).result, COREIF_RES_FAIL);

    uint8_t args[40] = {};
    const COREIF_PAIR_ARGS out{BLOCK_DMA, PAIR_OUTPUT, 1, 0};
    std::memcpy(args, &out, sizeof out);
    CHANNEL_PAIR* p = Context()->Blocks[BLOCK_DMA]->OutputPairs[1];
    p->Open = TRUE;  // as an owner's open leaves it
    p->AsioOwned = TRUE;
    // Needs 33 bits: a position cut to 32 bits would read back as 7.
    p->FrameCount = 0x100000007ull;
    const Reply r = Send(IOCTL_COREIF_SET, COREIF_REQ_PAIR_STATE, args, 40);
    // Cleared before any assertion can leave the test, so that teardown does not meet a pair
    // marked open.
    p->Open = FALSE;
    p->AsioOwned = FALSE;
    EXPECT_EQ(r.result, COREIF_RES_OK);
    ASSERT_EQ(r.length, 40);
    uint32_t words[10];
    std::memcpy(words, r.data.data(), 40);
    EXPECT_EQ(words[2], 1u);
    EXPECT_EQ(words[3], 2u) << "open by an ASIO client";
    EXPECT_EQ(words[4], 1u);
    EXPECT_EQ(words[5], 0u);
    // The position starts at byte 28, which is no multiple of 8, so it is copied out and not read
    // through a pointer. It ends at byte 36, where words[9] begins.
    uint64_t position;
    std::memcpy(&position, r.data.data() + 28, 8);
    EXPECT_EQ(position, 0x100000007ull);
    EXPECT_EQ(words[9], Context()->ClockNode->Current->Index);
}

}  // namespace
