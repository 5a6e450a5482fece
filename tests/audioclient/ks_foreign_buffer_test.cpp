// The kernel-streaming requests of a card's wave filter naming a buffer its
// caller cannot reach, or an address that is the host's own and not the
// caller's: refused with ERROR_NOACCESS (998), nothing written, and the
// filter answers on. One table, run against a machine in this process and
// through simhost (where the host-only address is a page of simhost's
// whose bytes are compared before and after).
#include <gtest/gtest.h>


#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/host_pages.h"
#include "audioclient/audio_client.h"
#include "support/client_fixture.h"
#include "testmachine/machine.h"
#include "win32/device.h"

namespace {

using hostpages::no_access_page;



// ULONG(-1) stands for no pin and gives a bare KSPROPERTY; any other value, pin 0 included, gives
// a whole KSP_PIN. One copy serves both lengths because Property is the first member of KSP_PIN,
// so the shorter request is simply its leading bytes.
std::vector<UCHAR> request(const GUID& set, ULONG id, ULONG flags, ULONG pin = ULONG(-1)) {
    std::vector<UCHAR> bytes(pin == ULONG(-1) ? sizeof(KSPROPERTY) : sizeof(KSP_PIN));
    KSP_PIN p{};
    p.Property = {set, id, flags};
    p.PinId = pin;
    std::memcpy(bytes.data(), &p, bytes.size());
    return bytes;
}

// Call this straight after the request: the last error is read here, and another Win32 call in
// between could replace it. It is read only on failure, since a successful call need not reset it;
// a success therefore prints err=0.
std::string outcome(BOOL ok, DWORD n) {
    std::ostringstream o;
    o << "ok=" << ok << " err=" << (ok ? 0 : GetLastError()) << " n=" << n;
    return o.str();
}

// A property request with this input and output; the outcome.
std::string ask(HANDLE filter, const void* in, DWORD in_n, void* out, DWORD out_n) {
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(filter, IOCTL_KS_PROPERTY, const_cast<void*>(in), in_n, out, out_n, &n, nullptr);
    return outcome(ok, n);
}

// run is a plain function pointer, so a row's lambda can capture nothing and takes the filter and
// the bad address as arguments.
struct Row {
    const char* name;
    std::string (*run)(HANDLE filter, void* bad);
    const char* expected;
};

const Row kRows[] = {
    {"the pin count, its request unreachable",
     [](HANDLE f, void* bad) {
         // Only the request is unreachable here; the value is good memory. The 77 shows up as
         // kept=77 unless something was written to it despite the refusal.
         ULONG count = 77;
         return ask(f, bad, sizeof(KSPROPERTY), &count, sizeof count) + " kept=" + std::to_string(count);
     },
     "ok=0 err=998 n=0 kept=77"},
    {"the pin count into an unreachable value",
     [](HANDLE f, void* bad) {
         const auto in = request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
         return ask(f, in.data(), DWORD(in.size()), bad, sizeof(ULONG));
     },
     "ok=0 err=998 n=0"},
    {"the pin count's basic support into an unreachable value",
     [](HANDLE f, void* bad) {
         const auto in = request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_BASICSUPPORT);
         return ask(f, in.data(), DWORD(in.size()), bad, sizeof(KSPROPERTY_DESCRIPTION));
     },
     "ok=0 err=998 n=0"},
    {"a pin's data ranges into an unreachable list",
     [](HANDLE f, void* bad) {
         // Naming pin 0 makes this the longer KSP_PIN request. The 256 bytes claimed for the list
         // make it a read of the list and not a query for its size.
         const auto in = request(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, 0);
         return ask(f, in.data(), DWORD(in.size()), bad, 256);
     },
     "ok=0 err=998 n=0"},
    {"the topology's nodes into an unreachable list",
     [](HANDLE f, void* bad) {
         const auto in = request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET);
         return ask(f, in.data(), DWORD(in.size()), bad, 256);
     },
     "ok=0 err=998 n=0"},
    {"an event enabled from an unreachable request",
     [](HANDLE f, void* bad) {
         // The event data is reachable, so the refusal can only come from the address of the
         // KSEVENT.
         KSEVENTDATA data{};
         DWORD n = 0;
         const BOOL ok = DeviceIoControl(f, IOCTL_KS_ENABLE_EVENT, bad, sizeof(KSEVENT), &data, sizeof data, &n, nullptr);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
};

// Every row for each bad address, then the pin count read whole.
void run_rows(void* host_only, const std::function<std::string()>& host_bytes) {
    const auto endpoint = audioclient::find_endpoint(false, "DAW Out   1-2");
    HANDLE f = CreateFileW(endpoint.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    // An empty host_bytes means there is no separate host to compare, and both checks of its bytes
    // are skipped.
    const std::string before = host_bytes ? host_bytes() : "";
    // All rows share one open handle, so a refusal that upset the filter would also show in the
    // rows after it.
    for (const hostpages::BadAddress& a : hostpages::bad_addresses(host_only))
        for (const Row& r : kRows) EXPECT_EQ(r.run(f, a.at), r.expected) << a.what << ": " << r.name;
    if (host_bytes) {
        EXPECT_EQ(host_bytes(), before) << "the host's own bytes changed";
    }
    // The same request as the second row, now with a reachable value: its success shows that the
    // address was what got refused. n=4 is the size of the ULONG count.
    const auto in = request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET);
    ULONG count = 0;
    EXPECT_EQ(ask(f, in.data(), DWORD(in.size()), &count, sizeof count), "ok=1 err=0 n=4");
    EXPECT_GT(count, 0u);
    // Closed before the caller unplugs or ejects the card, which an open handle would hold.
    CloseHandle(f);
}

TEST(KsForeignBuffers, RefusedInProcess) {
    testmachine::Machine m;
    ASSERT_EQ(m.plug(0, 0x4780), 0);
    // Client and driver share one address space here, so a page without access takes the place of
    // the host-only address.
    run_rows(no_access_page(), nullptr);
    EXPECT_EQ(m.unplug(0), 0);
    EXPECT_EQ(m.shutdown(), "");
}

class KsHost : public clienttest::ClientHost {
public:
    KsHost() : ClientHost("ksbuffers", "remote") {
        start("0:4780", [] { return !audioclient::find_endpoint(false, "DAW Out   1-2").path.empty(); });
    }
};

TEST(KsForeignBuffers, RefusedThroughSimhostAndTheHostsBytesUntouched) {
    KsHost h;
    ASSERT_TRUE(h.serving());
    const pid_t pid = h.host().pid();
    void* page = hostpages::host_only_page(pid);
    ASSERT_NE(page, nullptr) << "no page of simhost's that this process lacks";
    // Empty bytes would compare equal before and after and prove nothing, so the page must be
    // readable through the host's pid first.
    ASSERT_NE(hostpages::bytes_of(pid, page), "");
    run_rows(page, [&] { return hostpages::bytes_of(pid, page); });
    h.finish();
}

}  // namespace
