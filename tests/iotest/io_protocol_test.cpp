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
#include "win32/device_transport.h"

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

}  // namespace
