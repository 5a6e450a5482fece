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
#include "served_machine.h"
#include "simhost/host.h"

namespace {

using namespace hostproto;

fuzzhost::ServedMachine& machine_once() {
    static fuzzhost::ServedMachine* m = [] {
        auto* m = new fuzzhost::ServedMachine("host_protocol_fuzz", true, [](const std::filesystem::path& root) {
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
            sim::register_builtin_driver(u"iotest", DriverEntry);
        });
        std::atexit([] { delete &machine_once(); });
        return m;
    }();
    return *m;
}

bool attach(Channel& thread, uint64_t session) {
    AttachRequest q{hello_of(Role::thread), uint32_t(::gettid()), 0, session};
    Message m;
    AttachReply r{};
    return thread.send(Type::attach, 1, {bytes_of(q)}) && thread.receive(m, 5000) == Channel::Result::ok &&
           m.record(r) && r.status == STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::ServedMachine& m = machine_once();
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        Channel raw(connect_to(m.root));
        fuzzhost::exchange(raw.fd(), data, size);
        return 0;
    }
    Channel process(connect_to(m.root));
    uint64_t session = 0;
    if (!fuzzhost::process_hello(process, &session)) std::abort();  // a good client is always served
    if (mode == 1) {
        fuzzhost::exchange(process.fd(), data, size);
        return 0;
    }
    Channel thread(connect_to(m.root));
    if (!attach(thread, session)) std::abort();
    fuzzhost::exchange(thread.fd(), data, size, &process);
    return 0;
}
