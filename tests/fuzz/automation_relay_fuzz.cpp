// simhost's automation relay on arbitrary bytes, end to end: a machine
// boots in this process and serves its socket; each input is
//   input[0] % 3 == 0   a request record (the tail of a good request
//                       message) on an automation connection
//                1      the bytes a client sends after a good automation hello
//                2      a program's answer (the body after its header) to
//                       the windows request the relay hands it
// Nothing may crash the host, leak or hang it; every request gets a reply
// record, and afterwards a good client is still served.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "machine/hostchannel.h"
#include "served_machine.h"
#include "ui/automation.h"

namespace {

using namespace hostproto;
namespace ua = ui::automation;

fuzzhost::ServedMachine& machine_once() {
    static fuzzhost::ServedMachine* m = [] {
        auto* m = new fuzzhost::ServedMachine("automation_relay_fuzz", false);
        std::atexit([] { delete &machine_once(); });
        return m;
    }();
    return *m;
}

bool automation_hello(Channel& c) {
    const Hello h = hello_of(Role::automation);
    Message m;
    HelloStatus r{};
    return c.send(Type::automation_hello, 1, {bytes_of(h)}) && c.receive(m, 5000) == Channel::Result::ok &&
           m.record(r) && r.status == STATUS_SUCCESS;
}

// A request and its reply record; false when no reply record came.
bool request(Channel& c, std::span<const uint8_t> record, ua::Reply* out) {
    const AutomationRecord q{STATUS_SUCCESS, static_cast<uint32_t>(record.size())};
    Message m;
    AutomationRecord r{};
    if (!c.send(Type::automation_request, 2, {bytes_of(q), std::as_bytes(record)}) ||
        c.receive(m, 20000) != Channel::Result::ok || m.type() != reply_of(Type::automation_request) ||
        !m.record(r) || r.status != STATUS_SUCCESS)
        return false;
    const auto tail = m.tail(sizeof r);
    return ua::decode({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()}, out);
}

// A program that answers the relay's request with the bytes as its body.
void program_answers(const std::filesystem::path& root, const uint8_t* data, size_t size) {
    Channel process(connect_to(root));
    uint64_t session = 0;
    if (!fuzzhost::process_hello(process, &session)) std::abort();
    std::thread client([&root] {
        Channel c(connect_to(root));
        ua::Request q;
        q.op = ua::Op::windows;
        ua::Reply r;
        if (!automation_hello(c) || !request(c, ua::encode(q), &r)) std::abort();
    });
    // The relay's request, answered with the bytes.
    Message m;
    while (process.receive(m, 5000) == Channel::Result::ok) {
        if (m.type() != uint16_t(Type::automation_serve)) continue;
        process.send(reply_of(Type::automation_serve), m.header.id, {std::as_bytes(std::span(data, size))});
        break;
    }
    client.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::ServedMachine& machine = machine_once();
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 2) {
        program_answers(machine.root, data, size);
    } else {
        Channel c(connect_to(machine.root));
        if (!automation_hello(c)) std::abort();  // a good client is always served
        ua::Reply r;
        if (mode == 0 && !request(c, {data, size}, &r)) std::abort();
        if (mode == 1) fuzzhost::exchange(c.fd(), data, size);
    }
    Channel good(connect_to(machine.root));
    ua::Request q;
    q.op = ua::Op::windows;
    ua::Reply r;
    if (!automation_hello(good) || !request(good, ua::encode(q), &r) || r.status != ua::Status::ok) std::abort();
    return 0;
}
