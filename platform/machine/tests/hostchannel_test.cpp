#include "machine/hostchannel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace hostproto;

struct Pair {
    Channel a, b;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = Channel(sv[0]);
        b = Channel(sv[1]);
    }
};

TEST(HostChannel, MessagesArriveWholeAndInOrderWhateverTheirSize) {
    Pair p;
    // One message larger than a socket buffer and the receiver's read chunk,
    // between small ones: the sender must continue partial sends and the
    // receiver must reassemble.
    std::vector<std::byte> big(3u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7);
    CloseRequest small{0x1122334455667788ull};
    std::thread sender([&] {
        EXPECT_TRUE(p.a.send(Type::close, 1, {bytes_of(small)}));
        EXPECT_TRUE(p.a.send(Type::write, 2, {bytes_of(small), big}));
        EXPECT_TRUE(p.a.send(reply_of(Type::close), 3, {}));
    });
    Message m;
    ASSERT_EQ(p.b.receive(m), Channel::Result::ok);
    CloseRequest got{};
    EXPECT_EQ(m.type(), uint16_t(Type::close));
    EXPECT_EQ(m.header.id, 1u);
    ASSERT_TRUE(m.record(got));
    EXPECT_EQ(got.file, small.file);

    ASSERT_EQ(p.b.receive(m), Channel::Result::ok);
    EXPECT_EQ(m.header.id, 2u);
    auto tail = m.tail(sizeof(CloseRequest));
    ASSERT_EQ(tail.size(), big.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), big.begin()));

    ASSERT_EQ(p.b.receive(m), Channel::Result::ok);
    EXPECT_EQ(m.type(), reply_of(Type::close));
    EXPECT_TRUE(m.body.empty());
    EXPECT_FALSE(m.record(got));
    sender.join();
}

TEST(HostChannel, SmallSendFromUnreadableMemorySendsNothing) {
    Pair p;
    void* gone = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ::munmap(gone, 4096);
    CloseRequest rec{7};
    const std::span<const std::byte> bad[] = {bytes_of(rec), std::span(static_cast<const std::byte*>(gone), 16)};
    EXPECT_EQ(p.a.send_small(uint16_t(Type::close), 1, bad), Channel::SendResult::unreadable);
    Message m;
    EXPECT_EQ(p.b.receive(m, 20), Channel::Result::timeout);  // not a byte went out
    const char data[] = "payload";
    const std::span<const std::byte> good[] = {bytes_of(rec), std::as_bytes(std::span(data))};
    EXPECT_EQ(p.a.send_small(uint16_t(Type::close), 2, good), Channel::SendResult::sent);
    ASSERT_EQ(p.b.receive(m, 1000), Channel::Result::ok);
    EXPECT_EQ(m.header.id, 2u);
    auto tail = m.tail(sizeof rec);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), tail.size() - 1), "payload");
}

TEST(HostChannel, PassesADescriptor) {
    Pair p;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    HelloReply r{};
    ASSERT_TRUE(p.a.send(reply_of(Type::hello), 9, {bytes_of(r)}, fds[1]));
    ::close(fds[1]);
    Message m;
    ASSERT_EQ(p.b.receive(m), Channel::Result::ok);
    int got = p.b.take_fd();
    ASSERT_GE(got, 0);
    EXPECT_EQ(p.b.take_fd(), -1);
    ASSERT_EQ(::write(got, "x", 1), 1);  // the passed fd is the pipe's write end
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(got);
    ::close(fds[0]);
}

TEST(HostChannel, BrokenFramingAndEndsAreReported) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;  // raw bytes the peer writes, then it closes
        Channel::Result first;
    };
    const Case cases[] = {
        {"size below the header", {4, 1, 0, 0}, Channel::Result::bad},
        {"size above the limit", {kMaxMessage + 1, 1, 0, 0}, Channel::Result::bad},
        {"peer gone mid-message", {64, 1, 0, 0, 7}, Channel::Result::closed},
        {"peer gone between messages", {}, Channel::Result::closed},
    };
    for (const auto& c : cases) {
        Pair p;
        if (!c.words.empty()) {
            ASSERT_EQ(::write(p.a.fd(), c.words.data(), c.words.size() * 4), ssize_t(c.words.size() * 4));
        }
        p.a.close();
        Message m;
        EXPECT_EQ(p.b.receive(m, 1000), c.first) << c.name;
    }
    Pair quiet;
    Message m;
    EXPECT_EQ(quiet.b.receive(m, 10), Channel::Result::timeout);
    std::vector<std::byte> too_big(kMaxMessage);
    EXPECT_FALSE(quiet.a.send(Type::write, 1, {too_big}));
}

// Descriptors a receiver does not take are closed as they arrive, so a
// peer cannot pile them up.
TEST(HostChannel, UnexpectedDescriptorsAreClosedAtOnce) {
    Pair p;
    p.b.set_accept_fds(false);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    StatusReply r{};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.a.send(Type::close, uint64_t(i), {bytes_of(r)}, fds[1]));
    ::close(fds[1]);
    Message m;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.b.receive(m, 1000), Channel::Result::ok);
    EXPECT_EQ(p.b.take_fd(), -1);
    // Every copy of the write end is gone: the read end sees the end.
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    ::close(fds[0]);
}

// The time-out covers the whole message, not each read: a peer that
// trickles bytes cannot stretch it.
TEST(HostChannel, TimeOutCoversTheWholeMessage) {
    Pair p;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const uint32_t header[4] = {64, 1, 0, 0};
        [[maybe_unused]] ssize_t n = ::write(p.a.fd(), header, sizeof header);
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = ::write(p.a.fd(), "x", 1);
        }
    });
    Message m;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.b.receive(m, 200), Channel::Result::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
    stop = true;
    trickle.join();
    // A first record longer than its limit is refused on its header.
    Pair q;
    const uint32_t header[4] = {4096, 1, 0, 0};
    ASSERT_EQ(::write(q.a.fd(), header, sizeof header), ssize_t(sizeof header));
    EXPECT_EQ(q.b.receive(m, 1000, 1024), Channel::Result::bad);
}

// A message's buffer grows as its bytes arrive and is charged to the budget
// the channels share; a message the budget cannot hold ends its channel,
// and a drained buffer gives its bytes back.
TEST(HostChannel, UnfinishedMessagesAreBoundedByTheBudget) {
    MemoryBudget budget(3u << 20);
    Pair p;
    p.b.set_budget(&budget);
    const uint32_t header[4] = {8u << 20, uint32_t(Type::write), 0, 0};
    ASSERT_EQ(::write(p.a.fd(), header, sizeof header), ssize_t(sizeof header));
    std::vector<char> chunk(256 << 10, 'x');
    Message m;
    std::thread writer([&] {
        for (int i = 0; i < 32; ++i)
            if (::send(p.a.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    });
    EXPECT_EQ(p.b.receive(m, 5000), Channel::Result::bad);
    EXPECT_LE(budget.used(), size_t{3u << 20});
    p.b.close();
    writer.join();
    EXPECT_EQ(budget.used(), 0u);

    Pair ok;
    ok.b.set_budget(&budget);
    std::vector<std::byte> big(2u << 20, std::byte{7});
    std::thread sender([&] { EXPECT_TRUE(ok.a.send(Type::write, 1, {big})); });
    ASSERT_EQ(ok.b.receive(m, 5000), Channel::Result::ok);
    sender.join();
    EXPECT_EQ(m.body.size(), big.size());
    EXPECT_EQ(budget.used(), 0u);
}

TEST(HostChannel, ListenConnectAndStaleSocket) {
    // A root deeper than sun_path allows is reached through its directory.
    auto root = std::filesystem::temp_directory_path() / ("hostchannel-" + std::to_string(::getpid())) /
                std::string(120, 'r');
    std::filesystem::create_directories(root);
    std::string err;
    int l = listen_at(root, &err);
    ASSERT_GE(l, 0) << err;
    EXPECT_EQ(listen_at(root, &err), -1);  // a live host holds the socket
    EXPECT_NE(err.find("another host"), std::string::npos) << err;
    int c = connect_to(root);
    ASSERT_GE(c, 0);
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    ::close(s);
    ::close(c);
    ::close(l);  // the socket file stays behind: the next host replaces it
    l = listen_at(root, &err);
    EXPECT_GE(l, 0) << err;
    ::close(l);
    std::filesystem::remove_all(root.parent_path());
}

}  // namespace
