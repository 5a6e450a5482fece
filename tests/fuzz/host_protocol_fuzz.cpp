// simhost's server side of the host protocol on arbitrary bytes, end to
// end: a machine with the I/O tests' driver boots in this process and
// serves its socket; each input is the bytes a client sends
//   input[0] % 3 == 0   as the first bytes of a connection (hello, attach)
//                1      on a process connection after a good hello
//                2      on a thread connection after a good hello and attach
// and the client reads whatever comes back until the host ends the
// connection. Nothing the host does may crash it, leak, hang or bug-check;
// afterwards a good client is still served.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "iotest_driver.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "simhost/host.h"

namespace {

using namespace hostproto;

struct Machine {
    std::filesystem::path root;
    std::unique_ptr<sim::Host> host;

    Machine() {
        root = std::filesystem::temp_directory_path() / ("host_protocol_fuzz_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // A client that never answers a callback costs a tenth of a second.
        std::ofstream(root / "machine.ini") << "[host]\ncallback_timeout_ms = 100\nsend_timeout_ms = 1000\n";
        {
            auto store = machine::registry::Store::open_file(root / "registry.db");
            machine::registry::KeyId key;
            bool created;
            machine::registry::CreateOptions o;
            o.create_intermediate = true;
            store->create(store->root(), u"Machine\\System\\CurrentControlSet\\Services\\iotest", o, &key, &created);
            const DWORD type = 1, start = 1;
            store->set_value(key, u"Type", REG_DWORD, &type, sizeof type);
            store->set_value(key, u"Start", REG_DWORD, &start, sizeof start);
            store->flush();
        }
        sim::register_builtin_driver(u"iotest", DriverEntry);
        sim::HostOptions opts;
        opts.root = root;
        host = std::make_unique<sim::Host>(std::move(opts));
        std::string error;
        if (!host->serve(&error)) {
            std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
            std::abort();
        }
    }
    ~Machine() {
        host.reset();
        std::filesystem::remove_all(root);
    }
};

Machine& machine_once() {
    static Machine* m = [] {
        auto* m = new Machine;
        std::atexit([] { delete &machine_once(); });
        return m;
    }();
    return *m;
}

bool hello(Channel& process, uint64_t* session) {
    HelloRequest q{hello_of(Role::process), uint32_t(::getpid()), 4};
    const char16_t image[] = u"fuzz";
    Message m;
    HelloReply r{};
    if (!process.send(Type::hello, 1, {bytes_of(q), std::as_bytes(std::span(image, 4))}) ||
        process.receive(m, 5000) != Channel::Result::ok || !m.record(r) || r.status != STATUS_SUCCESS)
        return false;
    if (int fd = process.take_fd(); fd >= 0) ::close(fd);
    *session = r.session;
    return true;
}

bool attach(Channel& thread, uint64_t session) {
    AttachRequest q{hello_of(Role::thread), uint32_t(::gettid()), 0, session};
    Message m;
    AttachReply r{};
    return thread.send(Type::attach, 1, {bytes_of(q)}) && thread.receive(m, 5000) == Channel::Result::ok &&
           m.record(r) && r.status == STATUS_SUCCESS;
}

// Writes the bytes, ends the sending side (then the process: a request
// still waiting in the kernel is cancelled by its process's end) and reads
// until the host ends the connection (bounded: one kept open is a hang).
void exchange(int fd, const uint8_t* data, size_t size, Channel* process = nullptr) {
    size_t at = 0;
    while (at < size) {
        ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char sink[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, process && process->valid() ? 100 : 1000) > 0) {
            if (::read(fd, sink, sizeof sink) <= 0) return;
        } else if (process && process->valid()) {
            process->close();  // a request waits in the kernel: the process ends
        } else if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the host kept a finished connection open\n");
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Machine& m = machine_once();
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        Channel raw(connect_to(m.root));
        exchange(raw.fd(), data, size);
        return 0;
    }
    Channel process(connect_to(m.root));
    uint64_t session = 0;
    if (!hello(process, &session)) std::abort();  // a good client is always served
    if (mode == 1) {
        exchange(process.fd(), data, size);
        return 0;
    }
    Channel thread(connect_to(m.root));
    if (!attach(thread, session)) std::abort();
    exchange(thread.fd(), data, size, &process);
    return 0;
}
