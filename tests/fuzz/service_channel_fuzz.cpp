// The service manager's end of a service's control channel on arbitrary
// bytes: a hostile service process writes the input in pieces (each
// piece's length from the input's bytes) on its socket while a well-behaved
// one beside it says its hello and reports its states. The first byte
// says whether a proper hello goes before the input (so that the input's
// statuses are reached) or the input brings its own. What passes is what
// the framing rules give: the hello refused unless it is the service's of
// this version, then every status message of one record naming a state, in
// order, until a header breaks the framing; the well-behaved service's
// channel sees exactly its own.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/hostchannel.h"
#include "simhost/service_channel.h"

namespace {

using namespace hostproto;

bool same(const SERVICE_STATUS& a, const SERVICE_STATUS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::byte> hello() {
    const Hello h = hello_of(Role::service);
    return encode(uint16_t(Type::service_hello), 1, {bytes_of(h)});
}

// What the framing rules let through of the whole stream.
struct Expected {
    NTSTATUS greeting = STATUS_PIPE_BROKEN;
    std::vector<SERVICE_STATUS> statuses;
};

Expected reference(const std::vector<std::byte>& stream) {
    Expected e;
    size_t at = 0;
    bool first = true;
    while (stream.size() - at >= sizeof(Header)) {
        Header h;
        std::memcpy(&h, stream.data() + at, sizeof h);
        if (h.size < sizeof h || h.size > kMaxServiceMessage || h.size > stream.size() - at) break;
        const std::byte* body = stream.data() + at + sizeof h;
        const size_t length = h.size - sizeof h;
        at += h.size;
        if (first) {
            first = false;
            Hello hello{};
            if (length == sizeof hello) std::memcpy(&hello, body, sizeof hello);
            e.greeting = h.type == uint16_t(Type::service_hello) && length == sizeof hello && hello.role == Role::service
                             ? (hello.version == kVersion ? STATUS_SUCCESS : STATUS_REVISION_MISMATCH)
                             : STATUS_INVALID_PARAMETER;
            if (e.greeting != STATUS_SUCCESS) break;
            continue;
        }
        SERVICE_STATUS s;
        if (h.type != uint16_t(Type::service_status) || length != sizeof s) continue;
        std::memcpy(&s, body, sizeof s);
        if (sim::ServiceLink::valid(s)) e.statuses.push_back(s);
    }
    return e;
}

// The manager's end: the hello once, then every status that has come.
struct Manager {
    sim::ServiceLink link;
    NTSTATUS greeting = STATUS_TIMEOUT;
    bool ended = false;
    std::vector<SERVICE_STATUS> statuses;

    explicit Manager(int fd) : link(fd) {}
    void take(int timeout_ms) {
        if (greeting == STATUS_TIMEOUT) greeting = link.greet(timeout_ms);
        if (greeting != STATUS_SUCCESS) return;
        for (SERVICE_STATUS s; !ended;) {
            const auto n = link.next(&s, timeout_ms);
            if (n == sim::ServiceLink::Next::timeout) return;
            if (n == sim::ServiceLink::Next::ended) ended = true;
            if (n == sim::ServiceLink::Next::status) statuses.push_back(s);
        }
    }
};

bool write_all(int fd, const std::byte* p, size_t n) {
    while (n) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<std::byte> stream;
    if (data[0] & 1) stream = hello();
    const auto* input = reinterpret_cast<const std::byte*>(data + 1);
    stream.insert(stream.end(), input, input + size - 1);
    const Expected expected = reference(stream);

    int hostile[2], good[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hostile) != 0) std::abort();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good) != 0) std::abort();
    Manager bad_end(hostile[0]), good_end(good[0]);
    const std::vector<std::byte> good_hello = hello();
    if (!write_all(good[1], good_hello.data(), good_hello.size())) std::abort();

    // The stream in pieces, each taken as far as it goes before the next.
    size_t at = 0, piece = 0, good_sent = 0;
    bool writing = true;
    while (at < stream.size()) {
        const size_t n = std::min<size_t>(stream.size() - at, 1 + (data[piece++ % size] % 61));
        // A refused hello ends the channel: the rest finds no reader.
        if (writing && !write_all(hostile[1], stream.data() + at, n)) writing = false;
        at += n;
        bad_end.take(0);
        const SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 7, 0, 0, DWORD(good_sent++), 0};
        const auto m = encode(uint16_t(Type::service_status), 0, {bytes_of(s)});
        if (!write_all(good[1], m.data(), m.size())) std::abort();
        good_end.take(0);
    }
    ::shutdown(hostile[1], SHUT_WR);
    ::shutdown(good[1], SHUT_WR);
    bad_end.take(-1);
    good_end.take(-1);

    if (bad_end.greeting != expected.greeting || bad_end.statuses.size() != expected.statuses.size()) std::abort();
    for (size_t i = 0; i < expected.statuses.size(); ++i)
        if (!same(bad_end.statuses[i], expected.statuses[i])) std::abort();
    if (good_end.greeting != STATUS_SUCCESS || good_end.statuses.size() != good_sent) std::abort();
    for (size_t i = 0; i < good_sent; ++i)
        if (good_end.statuses[i].dwCheckPoint != i || good_end.statuses[i].dwCurrentState != SERVICE_RUNNING)
            std::abort();
    // The manager's answer reached the service: a hello reply of this version.
    Channel reader(hostile[1]);
    Message m;
    HelloStatus r{};
    const bool answered = reader.receive(m, 0) == Channel::Result::ok && m.type() == reply_of(Type::service_hello) &&
                          m.record(r) && r.version == kVersion;
    if (expected.greeting != STATUS_PIPE_BROKEN && (!answered || r.status != expected.greeting)) std::abort();
    ::close(good[1]);
    return 0;
}
