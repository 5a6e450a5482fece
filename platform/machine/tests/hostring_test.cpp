/*
 * Tests a message ring with one writer and one reader in a block of memory, then a socket channel
 * asked to receive without waiting. RingWriter puts whole messages, each opening with a Header,
 * and RingReader takes them in the same order; the two meet through a shared header that holds the
 * running produced and consumed counts. Messages carry bytes derived from their number, so loss,
 * reordering or damage at the wrap shows. Further tests falsify the shared counts or records and
 * expect the side that relies on them to refuse.
 */
#include "machine/hostring.h"

#include <sys/socket.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace hostproto;

// Member order matters: both ends point into the memory, so it comes first, and its fresh bytes
// are uninitialized, so the writer must be built before the reader looks at the ring's header.
struct RingFile {
    std::unique_ptr<std::byte[]> memory{new std::byte[kRingFileBytes]};
    RingWriter writer{memory.get()};
    RingReader reader{memory.get(), kRingFileBytes};
    // Gives tests the shared counts themselves, to read them or to falsify them without either end
    // knowing.
    RingHeader& head() { return *reinterpret_cast<RingHeader*>(memory.get()); }
};

// A message of `size` bytes whose body tells its number.
std::vector<std::byte> message(uint64_t number, size_t size) {
    std::vector<std::byte> m(size);
    const Header h{static_cast<uint32_t>(size), uint16_t(Type::completion), 0, number};
    std::memcpy(m.data(), &h, sizeof h);
    // The value is cut to eight bits and depends on both number and offset: message 1 has 31 + 16
    // = 47 in its first body byte, message 2 has 78.
    for (size_t i = sizeof h; i < size; ++i) m[i] = std::byte(number * 31 + i);
    return m;
}

// The body leaves the header out, so index i in it matches offset i + sizeof(Header) in the bytes
// message() built.
bool is_message(const Message& m, uint64_t number, size_t size) {
    if (m.header.id != number || m.header.size != size || m.body.size() != size - sizeof(Header)) return false;
    for (size_t i = 0; i < m.body.size(); ++i)
        if (m.body[i] != std::byte(number * 31 + i + sizeof(Header))) return false;
    return true;
}

TEST(HostRing, MessagesOfEverySizeArriveWholeAndInOrderAcrossTheWrapWhileTheReaderLags) {
    RingFile r;
    constexpr uint64_t kCount = 4000;
    std::mt19937 rng(7);
    std::vector<size_t> sizes(kCount);
    // About one size in eight is drawn from a span of 40000 bytes and the others from 200, so the
    // ring's end meets records at varied offsets.
    for (auto& s : sizes) s = sizeof(Header) + rng() % (rng() % 8 ? 200 : 40000);
    std::atomic<bool> reader_go{false};
    int refused = 0;  // puts that found the ring full
    std::thread writer([&] {
        for (uint64_t i = 0; i < kCount; ++i) {
            const auto m = message(i, sizes[i]);
            // A refused put has stored nothing, so the same message is tried again until the
            // reader makes room. Full is a passing state, unlike broken, which fails the test.
            while (!r.writer.put(m)) {
                ASSERT_FALSE(r.writer.broken());
                ++refused;
                reader_go = true;
                std::this_thread::yield();
            }
        }
        // Releases the reader even if no put was ever refused; otherwise the wait below would not
        // end.
        reader_go = true;
    });
    while (!reader_go) std::this_thread::yield();  // the writer fills the ring first
    Message m;
    for (uint64_t i = 0; i < kCount;) {
        const auto got = r.reader.take(m);
        ASSERT_NE(got, RingReader::Result::bad) << "message " << i;
        if (got == RingReader::Result::empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_TRUE(is_message(m, i, sizes[i])) << "message " << i;
        ++i;
    }
    writer.join();
    EXPECT_EQ(r.reader.take(m), RingReader::Result::empty);
    // The counter is a plain int owned by the writer thread, so it may be read only after the
    // join.
    EXPECT_GT(refused, 0);
    // The count keeps growing past the ring's end instead of returning to zero, which is why it
    // can exceed the capacity.
    EXPECT_GT(r.head().produced.load(), uint64_t{3} * kRingCapacity);  // it wrapped, several times
}

TEST(HostRing, AFullRingStillTakesTheMarkerAndAMessageLargerThanTheRingNeverGoes) {
    RingFile r;
    // The ring is empty here, so the refusal comes from the message's size and waiting for the
    // reader would not help.
    EXPECT_FALSE(r.writer.fits(kRingCapacity));
    EXPECT_FALSE(r.writer.put(message(0, kRingCapacity)));
    uint64_t n = 0;
    while (r.writer.put(message(n, 1000))) ++n;
    EXPECT_FALSE(r.writer.broken());
    // The marker is a record without a body, and it must go in at the very moment a 1000-byte
    // message is refused. It takes its place in the order, behind the n messages already stored.
    ASSERT_TRUE(r.writer.put_marker(uint16_t(Type::to_socket)));
    Message m;
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(r.reader.take(m), RingReader::Result::ok);
        ASSERT_TRUE(is_message(m, i, 1000));
    }
    ASSERT_EQ(r.reader.take(m), RingReader::Result::ok);
    EXPECT_EQ(m.type(), uint16_t(Type::to_socket));
    EXPECT_TRUE(m.body.empty());
    EXPECT_EQ(r.reader.take(m), RingReader::Result::empty);
    // Emptied, it takes messages again, the pad before the end skipped.
    EXPECT_TRUE(r.writer.put(message(n, 40000)));
    ASSERT_EQ(r.reader.take(m), RingReader::Result::ok);
    EXPECT_TRUE(is_message(m, n, 40000));
}

TEST(HostRing, CountsAndRecordsThatBreakTheLayoutAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(RingFile&);
        bool writer_broken, reader_bad;  // one of the two
    };
    // Each case starts from one 64-byte message with nothing consumed. A consumed count of 8 is
    // thus within range and wrong only in its alignment, while a produced count one step above the
    // capacity claims more unread bytes than the ring can hold.
    const Case cases[] = {
        {"consumed past produced", [](RingFile& r) { r.head().consumed = r.head().produced + kRingAlign; }, true, false},
        {"consumed not aligned", [](RingFile& r) { r.head().consumed = 8; }, true, false},
        {"produced beyond a ring ahead", [](RingFile& r) { r.head().produced = kRingCapacity + kRingAlign; }, false, true},
        {"produced not aligned", [](RingFile& r) { r.head().produced = 24; }, false, true},
        {"record longer than what was produced",
         [](RingFile& r) {
             Header h{4096, uint16_t(Type::completion), 0, 0};
             std::memcpy(r.memory.get() + sizeof(RingHeader), &h, sizeof h);
         },
         false, true},
        {"record shorter than a header",
         [](RingFile& r) {
             Header h{8, uint16_t(Type::completion), 0, 0};
             std::memcpy(r.memory.get() + sizeof(RingHeader), &h, sizeof h);
         },
         false, true},
        {"pad short of the end",
         [](RingFile& r) {
             // A pad has to reach the ring's end; this one covers bytes 0 to 63 and stops there.
             Header h{64, uint16_t(Type::ring_pad), 0, 0};
             std::memcpy(r.memory.get() + sizeof(RingHeader), &h, sizeof h);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingFile r;
        ASSERT_TRUE(r.writer.put(message(1, 64)));
        c.spoil(r);
        // Each side's check first (the other side's next step rewrites its count).
        Message m;
        if (c.writer_broken) {
            EXPECT_FALSE(r.writer.put(message(2, 64)));
            EXPECT_TRUE(r.writer.broken());
            // Broken is lasting: after the bad count was seen, even the small marker is refused.
            EXPECT_FALSE(r.writer.put_marker(uint16_t(Type::to_socket)));
            EXPECT_EQ(r.reader.take(m), RingReader::Result::ok);  // the reader's own count is untouched
        } else {
            EXPECT_EQ(r.reader.take(m), c.reader_bad ? RingReader::Result::bad : RingReader::Result::ok);
            // The writer depends on the reader's consumed count, which these cases leave alone, so
            // a bad produced count or record does not stop it.
            EXPECT_TRUE(r.writer.put(message(2, 64)));
            EXPECT_FALSE(r.writer.broken());
        }
    }
    RingFile r;
    EXPECT_FALSE(RingReader(r.memory.get(), kRingFileBytes - kRingAlign).valid());  // the size the header does not say
    // The size passed below agrees with this capacity, so the power-of-two rule is what refuses
    // it.
    r.head().capacity = 1000;
    EXPECT_FALSE(RingReader(r.memory.get(), sizeof(RingHeader) + 1000).valid());  // not a power of two
}

// A limit of 0 makes receive return at once: a complete message if one is there, otherwise
// timeout.
TEST(HostChannel, AReceiveThatMayNotWaitTakesWhatArrivedAndSaysWhenTheSocketIsDry) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Channel a(sv[0]), b(sv[1]);
    Message m;
    EXPECT_EQ(b.receive(m, 0), Channel::Result::timeout);
    EXPECT_TRUE(b.read_dry());
    ASSERT_TRUE(a.send(Type::close, 1, {}));
    ASSERT_TRUE(a.send(Type::close, 2, {}));
    ASSERT_EQ(b.receive(m, 0), Channel::Result::ok);
    EXPECT_EQ(m.header.id, 1u);
    EXPECT_FALSE(b.read_dry());  // the second is buffered
    ASSERT_EQ(b.receive(m, 0), Channel::Result::ok);
    EXPECT_EQ(m.header.id, 2u);
    EXPECT_TRUE(b.read_dry());
    // Half a message: not taken, and the rest completes it.
    const Header h{32, uint16_t(Type::close), 0, 3};
    // The header announces 32 bytes and is itself 16, so the message lacks 16. The channel must
    // keep this half across the timeout, or the later bytes would be read as a new header.
    ASSERT_EQ(::send(sv[0], &h, sizeof h, 0), ssize_t(sizeof h));
    EXPECT_EQ(b.receive(m, 0), Channel::Result::timeout);
    EXPECT_TRUE(b.read_dry());
    const char rest[16] = {};
    ASSERT_EQ(::send(sv[0], rest, sizeof rest, 0), ssize_t(sizeof rest));
    ASSERT_EQ(b.receive(m, 0), Channel::Result::ok);
    EXPECT_EQ(m.header.id, 3u);
    a.close();
    // A closed peer is told apart from a merely silent one even when receive may not wait.
    EXPECT_EQ(b.receive(m, 0), Channel::Result::closed);
}

}  // namespace
