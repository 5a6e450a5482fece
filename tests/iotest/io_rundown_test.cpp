// simhost and its clients' ends: a client that dies with requests pending is
// run down as Windows runs down a dead process, and a client that breaks the
// protocol (or floods, or hangs up mid-request) ends alone while simhost goes
// on serving the others.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "iotest_simhost.h"
#include "machine/hostchannel.h"
#include "win32/device_transport.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

using namespace iotest;
using namespace hostproto;
using namespace std::chrono_literals;

HANDLE open_device(bool overlapped = false) {
    return CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

bool echo_works(HANDLE h) {
    char out[4] = {};
    DWORD n = 0;
    return DeviceIoControl(h, IOCTL_IOTEST_ECHO, const_cast<char*>("ping"), 4, out, 4, &n, nullptr) && n == 4 &&
           std::string(out, 4) == "ping";
}

// Waits (bounded) until the driver's counters say so.
template <class Pred>
bool wait_stats(HANDLE h, Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred(stats(h))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The child side: a client that keeps reads pending until it is killed.
TEST(IoChild, DISABLED_HoldReads) {
    const char* root = std::getenv("IOTEST_CHILD_ROOT");
    if (!root) GTEST_SKIP() << "run by the rundown test";
    use_remote_machine(root);
    HANDLE h = open_device(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    static OVERLAPPED ov[3];
    static uint8_t buf[3][8];
    for (int i = 0; i < 3; ++i) {
        ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(h, buf[i], sizeof buf[i], nullptr, &ov[i]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // killed long before
}

TEST(Simhost, KilledClientIsRunDownAndOthersAreStillServed) {
    with_simhost("rundown", [](SimhostProcess& host, const std::filesystem::path& root) {
        HANDLE h = open_device();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const IoTestStats before = stats(h);
        {
            ChildProcess child("IoChild.DISABLED_HoldReads", {"IOTEST_CHILD_ROOT=" + root.string()});
            std::string line;
            bool ready = false;
            while (!ready && child.read_line(&line, 30000)) ready = line == "ready";
            ASSERT_TRUE(ready) << "the child did not get its reads pending";
            const IoTestStats held = stats(h);
            EXPECT_EQ(held.reads_queued, 3u);
            EXPECT_EQ(held.creates, before.creates + 1);
            child.kill_now();
        }
        // The dead client's reads end cancelled, then its handle gets
        // CLEANUP and CLOSE.
        EXPECT_TRUE(wait_stats(h, [&](const IoTestStats& s) { return s.closes == before.closes + 1; }));
        const IoTestStats after = stats(h);
        EXPECT_EQ(after.reads_queued, 0u);
        EXPECT_EQ(after.reads_cancelled, before.reads_cancelled + 3);
        EXPECT_EQ(after.cleanups, before.cleanups + 1);
        EXPECT_EQ(after.closes, before.closes + 1);
        // The host serves the others, old and new.
        EXPECT_TRUE(echo_works(h));
        HANDLE fresh = open_device();
        EXPECT_TRUE(echo_works(fresh));
        CloseHandle(fresh);
        CloseHandle(h);
        EXPECT_TRUE(host.running());
    });
}

// A raw client of the protocol.
struct RawClient {
    Channel process, thread;
    uint64_t session = 0;
    bool hello(const std::filesystem::path& root, uint32_t version = kVersion) {
        process = Channel(connect_to(root));
        HelloRequest q{{version, Role::process}, uint32_t(getpid()), 0};
        Message m;
        HelloReply r{};
        if (!process.send(Type::hello, 1, {bytes_of(q)}) || process.receive(m, 5000) != Channel::Result::ok ||
            !m.record(r))
            return false;
        int fd = process.take_fd();
        if (fd >= 0) ::close(fd);
        session = r.session;
        return r.status == STATUS_SUCCESS;
    }
    bool attach(const std::filesystem::path& root) {
        thread = Channel(connect_to(root));
        AttachRequest q{hello_of(Role::thread), uint32_t(gettid()), 0, session};
        Message m;
        AttachReply r{};
        return thread.send(Type::attach, 1, {bytes_of(q)}) && thread.receive(m, 5000) == Channel::Result::ok &&
               m.record(r) && r.status == STATUS_SUCCESS;
    }
    uint64_t create(const char16_t* path) {
        std::u16string p(path);
        CreateRequest q{GENERIC_READ, 0, 3, 0, uint32_t(p.size()), 0};
        Message m;
        CreateReply r{};
        if (!thread.send(Type::create, 2, {bytes_of(q), std::as_bytes(std::span(p.data(), p.size()))}) ||
            thread.receive(m, 5000) != Channel::Result::ok || !m.record(r) || r.status)
            return 0;
        return r.file;
    }
};

// What a broken client does; each runs in a child process of its own, so
// that the session simhost ends is the child's.
void misbehave(int which, const std::filesystem::path& root) {
    RawClient c;
    switch (which) {
    case 0:  // connects and hangs up
        ::close(connect_to(root));
        break;
    case 1: {  // half a header, then gone
        int fd = connect_to(root);
        [[maybe_unused]] ssize_t n = ::write(fd, "\x40\0\0\0\x01", 5);
        ::close(fd);
        break;
    }
    case 2:  // another protocol version
        EXPECT_FALSE(c.hello(root, kVersion + 1));
        break;
    case 3: {  // an unknown record on the process connection
        ASSERT_TRUE(c.hello(root));
        c.process.send(uint16_t(999), 2, {});
        Message m;
        EXPECT_EQ(c.process.receive(m, 5000), Channel::Result::closed);
        break;
    }
    case 4: {  // a request shorter than it says, after opening the device: it fails alone
        ASSERT_TRUE(c.hello(root) && c.attach(root));
        const uint64_t f = c.create(u"\\??\\IoTest");
        ASSERT_NE(f, 0u);
        IoctlRequest q{f, 0, 0x1000, 0, IOCTL_IOTEST_ECHO, 100, 0, 0, 100, 0, 0};
        c.thread.send(Type::ioctl, 3, {bytes_of(q)});  // the 100 input bytes never come
        Message m;
        StatusReply r{};
        ASSERT_EQ(c.thread.receive(m, 5000), Channel::Result::ok);
        EXPECT_EQ(m.type(), reply_of(Type::ioctl));
        EXPECT_TRUE(m.record(r) && r.status == STATUS_INVALID_PARAMETER);
        // The connection goes on serving.
        CloseRequest close{f};
        ASSERT_TRUE(c.thread.send(Type::close, 4, {bytes_of(close)}));
        ASSERT_EQ(c.thread.receive(m, 5000), Channel::Result::ok);
        EXPECT_TRUE(m.record(r) && r.status == STATUS_SUCCESS);
        break;
    }
    case 5: {  // a header past the size limit
        ASSERT_TRUE(c.hello(root) && c.attach(root));
        Header hd{kMaxMessage + 1, uint16_t(Type::ioctl), 0, 4};
        [[maybe_unused]] ssize_t n = ::write(c.thread.fd(), &hd, sizeof hd);
        Message m;
        EXPECT_EQ(c.thread.receive(m, 5000), Channel::Result::closed);
        break;
    }
    case 6: {  // hangs up while its read waits in the kernel
        ASSERT_TRUE(c.hello(root) && c.attach(root));
        const uint64_t f = c.create(u"\\??\\IoTest");
        ASSERT_NE(f, 0u);
        RwRequest q{f, 0, 0x1000, -1, 8, 0, 0, 0};  // a synchronous file: the host waits for the read
        c.thread.send(Type::read, 3, {bytes_of(q)});
        std::this_thread::sleep_for(200ms);
        break;
    }
    case 7: {  // floods requests without reading a reply
        ASSERT_TRUE(c.hello(root) && c.attach(root));
        CancelRequest q{12345, 0, 0, 0};
        for (int i = 0; i < 50000; ++i)
            if (!c.thread.send(Type::cancel, uint64_t(i), {bytes_of(q)})) break;
        break;
    }
    }
}
constexpr int kMisbehaviours = 8;

TEST(IoChild, DISABLED_Misbehave) {
    const char* root = std::getenv("IOTEST_CHILD_ROOT");
    const char* which = std::getenv("IOTEST_CHILD_CASE");
    if (!root || !which) GTEST_SKIP() << "run by the broken-clients test";
    misbehave(std::atoi(which), root);
}

TEST(Simhost, BrokenClientsEndAloneAndNeverStopTheHost) {
    with_simhost("misbehave", [](SimhostProcess& host, const std::filesystem::path& root) {
        HANDLE h = open_device();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const IoTestStats before = stats(h);
        for (int i = 0; i < kMisbehaviours; ++i) {
            ChildProcess child("IoChild.DISABLED_Misbehave",
                               {"IOTEST_CHILD_ROOT=" + root.string(), "IOTEST_CHILD_CASE=" + std::to_string(i)});
            EXPECT_EQ(child.wait(60000), 0) << "case " << i;
            EXPECT_TRUE(echo_works(h)) << "case " << i;
            EXPECT_TRUE(host.running()) << "case " << i;
        }
        // Every file the broken clients opened was cleaned up and closed,
        // the read that waited cancelled.
        EXPECT_TRUE(wait_stats(h, [&](const IoTestStats& s) {
            return s.closes == before.closes + 2 && s.reads_queued == 0;
        }));
        const IoTestStats after = stats(h);
        EXPECT_EQ(after.creates, before.creates + 2);
        EXPECT_EQ(after.cleanups, before.cleanups + 2);
        EXPECT_EQ(after.reads_cancelled, before.reads_cancelled + 1);
        CloseHandle(h);
    });
}

}  // namespace
