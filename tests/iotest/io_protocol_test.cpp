// The client's side of the host protocol against a host that answers
// wrongly: a hello reply of another version, page size or a memory file
// that does not hold what it says is refused before anything else is sent.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "machine/hostchannel.h"
#include "win32/device.h"
#include "win32/device_transport.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

using namespace hostproto;

struct HelloCase {
    const char* name;
    uint32_t version;
    uint32_t page_size;
    uint64_t physmem_size;
    uint64_t file_size;  // of the memory file passed (0: none passed)
    NTSTATUS expected;   // of the client's open
};

// Answers one hello as the case says, then refuses the attach that a
// client takes the hello for.
NTSTATUS open_against(const HelloCase& c, const std::filesystem::path& root) {
    std::string error;
    int listener = listen_at(root, &error);
    EXPECT_GE(listener, 0) << error;
    std::thread host([&] {
        Channel process(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        Message m;
        if (process.receive(m, 5000) != Channel::Result::ok) return;
        HelloReply r{STATUS_SUCCESS, c.version, 7, c.physmem_size, c.page_size, 0, 42};
        int fd = -1;
        if (c.file_size) {
            fd = memfd_create("physmem", MFD_CLOEXEC);
            EXPECT_EQ(ftruncate(fd, off_t(c.file_size)), 0);
        }
        process.send(reply_of(Type::hello), m.header.id, {bytes_of(r)}, fd);
        if (fd >= 0) ::close(fd);
        // The client attaches, or hangs up when it refused the reply.
        pollfd p[2] = {{listener, POLLIN, 0}, {process.fd(), POLLIN, 0}};
        if (::poll(p, 2, 5000) > 0 && (p[0].revents & POLLIN)) {
            Channel thread(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (thread.receive(m, 5000) == Channel::Result::ok) {
                AttachReply a{STATUS_NOT_FOUND, 0, 0};
                thread.send(reply_of(Type::attach), m.header.id, {bytes_of(a)});
            }
        }
        process.receive(m, 200);
    });
    auto transport = win32::make_remote_transport(root);
    std::shared_ptr<win32::DeviceChannel> channel;
    NTSTATUS st = transport->open(u"\\??\\Nothing", GENERIC_READ, 0, false, &channel);
    host.join();
    transport.reset();
    ::close(listener);
    return st;
}

TEST(HostProtocol, ClientChecksTheHelloReply) {
    const HelloCase cases[] = {
        {"a good reply: the client goes on to attach", kVersion, kPageSize, 1u << 20, 1u << 20, STATUS_NOT_FOUND},
        {"another version", kVersion - 1, kPageSize, 1u << 20, 1u << 20, STATUS_REVISION_MISMATCH},
        {"another page size", kVersion, 2 * kPageSize, 1u << 20, 1u << 20, STATUS_REVISION_MISMATCH},
        {"memory larger than its file", kVersion, kPageSize, 2u << 20, 1u << 20, STATUS_DEVICE_NOT_CONNECTED},
        {"memory of no whole pages", kVersion, kPageSize, (1u << 20) - 100, 1u << 20, STATUS_DEVICE_NOT_CONNECTED},
        {"no memory", kVersion, kPageSize, 0, 1u << 20, STATUS_DEVICE_NOT_CONNECTED},
        {"no memory file", kVersion, kPageSize, 1u << 20, 0, STATUS_DEVICE_NOT_CONNECTED},
    };
    const auto root = std::filesystem::temp_directory_path() / ("iotest-hello-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    for (const auto& c : cases) EXPECT_EQ(open_against(c, root), c.expected) << c.name;
    std::filesystem::remove_all(root);
}

// A host that serves one device file and treats its first device control
// as the case says.
enum class Twist { session_lost_before_reply, completion_before_reply };

void fake_host(int listener, Twist twist) {
    Channel process(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    Message m;
    if (process.receive(m, 5000) != Channel::Result::ok) return;
    HelloReply r{STATUS_SUCCESS, kVersion, 7, 1u << 20, kPageSize, 0, 42};
    int fd = memfd_create("physmem", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
    process.send(reply_of(Type::hello), m.header.id, {bytes_of(r)}, fd);
    ::close(fd);
    Channel thread(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    AttachReply a{STATUS_SUCCESS, 0, 1};
    CreateReply c{STATUS_SUCCESS, 0, 1};
    if (thread.receive(m, 5000) != Channel::Result::ok || !thread.send(reply_of(Type::attach), m.header.id, {bytes_of(a)}) ||
        thread.receive(m, 5000) != Channel::Result::ok || !thread.send(reply_of(Type::create), m.header.id, {bytes_of(c)}) ||
        thread.receive(m, 5000) != Channel::Result::ok)
        return;
    IoctlRequest q{};
    m.record(q);
    if (twist == Twist::session_lost_before_reply) {
        process.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        thread.close();
        return;
    }
    const char data[4] = {'d', 'o', 'n', 'e'};
    CompletionEvent e{q.request, STATUS_SUCCESS, 0, sizeof data, sizeof data, 0};
    process.send(Type::completion, 0, {bytes_of(e), std::as_bytes(std::span(data))});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    IoReply pending{STATUS_PENDING, 0, 0, 0, 0};
    thread.send(reply_of(Type::ioctl), m.header.id, {bytes_of(pending)});
    thread.receive(m, 2000);  // until the client is done
}

// A request is pending, and ends later, only when the call said
// ERROR_IO_PENDING: a call that failed leaves its OVERLAPPED alone after it
// returned, and a completion that overtakes its reply waits for it.
TEST(HostProtocol, OverlappedRequestsEndOnlyWhenTheyPended) {
    const auto root = std::filesystem::temp_directory_path() / ("iotest-overlapped-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    for (Twist twist : {Twist::session_lost_before_reply, Twist::completion_before_reply}) {
        std::string error;
        int listener = listen_at(root, &error);
        ASSERT_GE(listener, 0) << error;
        std::thread host(fake_host, listener, twist);
        win32::set_device_transport(win32::make_remote_transport(root));
        HANDLE h = CreateFileW(u"\\\\.\\Fake", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char out[8] = {};
        DWORD n = 0;
        BOOL ok = DeviceIoControl(h, 0x222003, nullptr, 0, out, sizeof out, &n, &ov);
        const DWORD err = ok ? 0 : GetLastError();
        if (twist == Twist::session_lost_before_reply) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, 1167u);
            const OVERLAPPED seen = ov;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << "a failed call's event was set";
            EXPECT_EQ(ov.Internal, seen.Internal);
            EXPECT_EQ(ov.InternalHigh, seen.InternalHigh);
        } else {
            EXPECT_EQ(err, DWORD(ERROR_IO_PENDING));
            EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
            EXPECT_EQ(n, 4u);
            EXPECT_EQ(std::string(out, 4), "done");
        }
        CloseHandle(ov.hEvent);
        CloseHandle(h);
        win32::set_device_transport(nullptr);
        host.join();
        ::close(listener);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
