// Buffers a caller cannot reach, and addresses that are the host's own and
// not the caller's, named in every transfer method: each request fails as
// its method fails a bad buffer and nothing is touched. One table, run in
// this process and through simhost. Through simhost a host-only address is
// a writable page simhost has mapped and this process has not, its bytes
// read from simhost before and after; in this process, where the host is
// the caller, the same rows take a page the caller cannot reach.

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/host_pages.h"
#include "iotest_simhost.h"
#include "simhost/host.h"
#include "win32/synch.h"

namespace {

using hostpages::no_access_page;

using namespace iotest;



struct Ctx {
    HANDLE h = INVALID_HANDLE_VALUE;   // synchronous
    HANDLE ho = INVALID_HANDLE_VALUE;  // overlapped
};

std::string outcome(BOOL ok, DWORD n) {
    std::ostringstream o;
    o << "ok=" << ok << " err=" << (ok ? 0 : GetLastError()) << " n=" << n;
    return o.str();
}

BOOL ioctl(HANDLE h, DWORD code, const void* in, DWORD in_n, void* out, DWORD out_n, DWORD* n) {
    return DeviceIoControl(h, code, const_cast<void*>(in), in_n, out, out_n, n, nullptr);
}

struct Row {
    const char* name;
    std::string (*run)(Ctx&, void* bad);
    const char* expected;
};

// The I/O manager's probe and a probe whose raised status the driver
// reports give 998; a driver that answers a refused probe with its own
// status gives that (the test driver's STATUS_INVALID_PARAMETER: 87).
const Row kRows[] = {
    {"buffered input",
     [](Ctx& c, void* bad) {
         char out[8] = {};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, bad, 8, out, sizeof out, &n);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"buffered output",
     [](Ctx& c, void* bad) {
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, "x", 1, bad, 8, &n);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"direct input",
     [](Ctx& c, void* bad) {
         uint8_t out[8] = {};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_FILL, bad, 1, out, sizeof out, &n);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"direct output",
     [](Ctx& c, void* bad) {
         uint8_t pattern = 0x5A;
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_FILL, &pattern, 1, bad, 8, &n);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"neither input",
     [](Ctx& c, void* bad) {
         uint32_t out[2] = {1, 2};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_ADD, bad, 8, out, sizeof out, &n);
         return outcome(ok, n) + " kept=" + std::to_string(out[0]);
     },
     "ok=0 err=87 n=0 kept=1"},
    {"neither output",
     [](Ctx& c, void* bad) {
         uint32_t in[2] = {1, 2};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_ADD, in, sizeof in, bad, 8, &n);
         return outcome(ok, n);
     },
     "ok=0 err=87 n=0"},
    {"a pointer inside the request, locked",
     [](Ctx& c, void* bad) {
         IoTestLock l{reinterpret_cast<uint64_t>(bad), 8, 0};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_LOCK, &l, sizeof l, nullptr, 0, &n);
         return outcome(ok, n);
     },
     "ok=0 err=87 n=0"},
    {"a pointer inside the request, probed and reached in place",
     [](Ctx& c, void* bad) {
         IoTestLock l{reinterpret_cast<uint64_t>(bad), 8, 0};
         DWORD n = 0;
         const BOOL ok = ioctl(c.h, IOCTL_IOTEST_POKE, &l, sizeof l, nullptr, 0, &n);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"write",
     [](Ctx& c, void* bad) {
         DWORD n = 0;
         const BOOL ok = WriteFile(c.h, bad, 8, &n, nullptr);
         return outcome(ok, n);
     },
     "ok=0 err=998 n=0"},
    {"read",
     [](Ctx& c, void* bad) {
         OVERLAPPED ov{};
         ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         DWORD n = 0;
         BOOL ok = ReadFile(c.ho, bad, 8, &n, &ov);
         std::string r = outcome(ok, n);
         if (!ok && GetLastError() == ERROR_IO_PENDING) CancelIoEx(c.ho, &ov);
         CloseHandle(ov.hEvent);
         return r;
     },
     "ok=0 err=998 n=0"},
};

// Every row for each address; host_bytes (when given) reads the host's
// bytes at the host-only page.
void run_rows(void* host_only, const std::function<std::string()>& host_bytes) {
    Ctx c;
    c.h = CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    c.ho = CreateFileW(u"\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(c.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(c.ho, INVALID_HANDLE_VALUE);
    const std::string before = host_bytes ? host_bytes() : "";
    for (const hostpages::BadAddress& a : hostpages::bad_addresses(host_only))
        for (const Row& r : kRows) EXPECT_EQ(r.run(c, a.at), r.expected) << a.what << ": " << r.name;
    if (host_bytes) {
        EXPECT_EQ(host_bytes(), before) << "the host's own bytes changed";
    }
    // The handle still serves.
    char out[4] = {};
    DWORD n = 0;
    EXPECT_TRUE(ioctl(c.h, IOCTL_IOTEST_ECHO, "ping", 4, out, sizeof out, &n) && n == 4);
    CloseHandle(c.h);
    CloseHandle(c.ho);
}

TEST(ForeignBuffers, RefusedInProcess) {
    auto root = make_root("foreign-inproc");
    sim::register_builtin_driver(u"iotest", DriverEntry);
    {
        sim::HostOptions o;
        o.root = root;
        o.bug_check = kernel::BugCheckMode::raise;
        sim::Host host(std::move(o));
        host.attach_win32();
        run_rows(no_access_page(), nullptr);
        host.shutdown();
    }
    remove_root(root);
}

TEST(ForeignBuffers, RefusedThroughSimhostAndTheHostsBytesUntouched) {
    with_simhost("foreign", [](SimhostProcess& host, const std::filesystem::path&) {
        void* page = hostpages::host_only_page(host.pid());
        ASSERT_NE(page, nullptr) << "no page of simhost's that this process lacks";
        const pid_t pid = host.pid();
        auto bytes = [page, pid] { return hostpages::bytes_of(pid, page); };
        ASSERT_NE(bytes(), "");
        run_rows(page, bytes);
        EXPECT_TRUE(host.running());
    });
}

}  // namespace
