// A machine booted in a fuzz target's process and serving its socket, and
// the exchange of a client's bytes with it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "machine/hostchannel.h"
#include "simhost/host.h"

namespace fuzzhost {

struct ServedMachine {
    std::filesystem::path root;
    std::unique_ptr<sim::Host> host;

    // prepare: what the fresh root needs before the boot (its registry).
    ServedMachine(const std::string& name, bool load_services,
                  const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        root = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // A client that never answers costs a tenth of a second.
        std::ofstream(root / "machine.ini") << "[host]\ncallback_timeout_ms = 100\nsend_timeout_ms = 1000\n";
        if (prepare) prepare(root);
        sim::HostOptions opts;
        opts.root = root;
        opts.load_services = load_services;
        host = std::make_unique<sim::Host>(std::move(opts));
        std::string error;
        if (!host->serve(&error)) {
            std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
            std::abort();
        }
    }
    ~ServedMachine() {
        host.reset();
        std::filesystem::remove_all(root);
    }
};

// Writes the bytes, ends the sending side (then the process: a request
// still waiting in the kernel is cancelled by its process's end) and reads
// until the host ends the connection (bounded: one kept open is a hang).
inline void exchange(int fd, const uint8_t* data, size_t size, hostproto::Channel* process = nullptr) {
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

// A good process connection's hello; *session: the token it was given.
inline bool process_hello(hostproto::Channel& process, uint64_t* session) {
    using namespace hostproto;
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

}  // namespace fuzzhost
