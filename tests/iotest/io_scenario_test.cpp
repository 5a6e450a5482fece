// The user-mode device I/O path end to end: one table of request scenarios,
// written on the Win32 calls only, run against the test driver in a machine
// inside this process and through simhost from this (second) process. Both
// must give the same results and Win32 codes, and those must be right.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "iotest_simhost.h"
#include "machine/registry.h"
#include "simhost/host.h"
#include "win32/devnotify.h"
#include "win32/device_transport.h"
#include "win32/setupapi.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

using namespace iotest;

// An address no program owns.
void* const kBad = reinterpret_cast<void*>(16);

// A page this program can read but not write.
void* read_only_page() {
    static void* page = [] {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memset(p, 0x77, 4096);
        mprotect(p, 4096, PROT_READ);
        return p;
    }();
    return page;
}

std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<const uint8_t*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

HANDLE open(const char16_t* path, bool overlapped = false) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
}

// "ok=1 err=0 n=5" for a call's outcome.
std::string outcome(BOOL ok, DWORD n) {
    std::ostringstream o;
    o << "ok=" << ok << " err=" << (ok ? 0 : GetLastError()) << " n=" << n;
    return o.str();
}

struct Ctx {
    HANDLE h = INVALID_HANDLE_VALUE;   // synchronous
    HANDLE ho = INVALID_HANDLE_VALUE;  // overlapped
};

BOOL ioctl(HANDLE h, DWORD code, const void* in, DWORD in_n, void* out, DWORD out_n, DWORD* n) {
    return DeviceIoControl(h, code, const_cast<void*>(in), in_n, out, out_n, n, nullptr);
}

void complete_reads(HANDLE h, uint32_t count, uint32_t fill) {
    IoTestComplete c{count, fill};
    DWORD n;
    ioctl(h, IOCTL_IOTEST_COMPLETE_READS, &c, sizeof c, nullptr, 0, &n);
}

struct Overlapped {
    OVERLAPPED ov{};
    HANDLE event;
    Overlapped() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov.hEvent = event; }
    ~Overlapped() { CloseHandle(event); }
};

// The routine of ReadFileEx records here.
std::vector<std::string> g_routines;
void routine(DWORD err, DWORD n, LPOVERLAPPED) { g_routines.push_back("err=" + std::to_string(err) + " n=" + std::to_string(n)); }

// Waits (bounded) for notifications a callback collects.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> items;
    CONFIGRET watch(CM_NOTIFY_FILTER f, HCMNOTIFICATION* reg) {
        f.cbSize = sizeof f;
        return CM_Register_Notification(&f, this, callback, reg);
    }
    bool wait(size_t count) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return items.size() >= count; });
    }
    static DWORD callback(HCMNOTIFICATION, PVOID ctx, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA e, DWORD) {
        auto* self = static_cast<Inbox*>(ctx);
        std::ostringstream o;
        if (action == CM_NOTIFY_ACTION_DEVICECUSTOMEVENT) {
            uint32_t data[5] = {};
            std::memcpy(data, e->u.DeviceHandle.Data, std::min<size_t>(sizeof data, e->u.DeviceHandle.DataSize));
            o << "event=" << (e->u.DeviceHandle.EventGuid == kIoTestNotify ? "test" : "other")
              << " off=" << e->u.DeviceHandle.NameOffset << " size=" << e->u.DeviceHandle.DataSize << " code=" << std::hex
              << data[1] << " value=" << std::dec << data[2];
        } else {
            o << (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ? "arrival " : "removal ")
              << base::to_utf8(std::u16string(e->u.DeviceInterface.SymbolicLink));
        }
        std::lock_guard g(self->m);
        self->items.push_back(o.str());
        self->cv.notify_all();
        return 0;
    }
};

// The interfaces of the test class, present ones only.
std::vector<std::u16string> interface_paths(std::string* greeting = nullptr) {
    std::vector<std::u16string> out;
    HDEVINFO set = SetupDiGetClassDevsW(&kIoTestInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kIoTestInterface, i, &d); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr)) continue;
        out.emplace_back(detail->DevicePath);
        if (greeting) {
            HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &d, 0, KEY_READ);
            WCHAR text[16] = {};
            DWORD size = sizeof text, type = 0;
            if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                RegQueryValueExW(key, u"Greeting", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
                RegCloseKey(key);
            }
            *greeting = base::to_utf8(std::u16string(text));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

struct Scenario {
    const char* name;
    std::function<std::string(Ctx&)> run;
    const char* expected;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"unknown device name",
         [](Ctx&) {
             HANDLE h = open(u"\\\\.\\NoSuchDevice");
             return std::string(h == INVALID_HANDLE_VALUE ? "invalid" : "open") + " err=" + std::to_string(GetLastError());
         },
         "invalid err=2"},
        {"a file path is not a device",
         [](Ctx&) {
             HANDLE h = open(u"\\\\?\\C:\\NoSuchFolder\\x.txt");
             return std::string(h == INVALID_HANDLE_VALUE ? "invalid" : "open") + " err=" + std::to_string(GetLastError());
         },
         "invalid err=3"},
        {"exclusive device takes one open",
         [](Ctx&) {
             HANDLE a = open(u"\\\\.\\IoTestExcl");
             HANDLE b = open(u"\\\\.\\IoTestExcl");
             std::string r = std::string(a != INVALID_HANDLE_VALUE ? "first=open" : "first=invalid") +
                             (b == INVALID_HANDLE_VALUE ? " second=" + std::to_string(GetLastError()) : " second=open");
             CloseHandle(a);
             HANDLE c = open(u"\\\\.\\IoTestExcl");  // free again
             r += c != INVALID_HANDLE_VALUE ? " again=open" : " again=invalid";
             CloseHandle(c);
             return r;
         },
         "first=open second=5 again=open"},
        {"interface enumerated, opened by its path, driver values readable",
         [](Ctx& c) {
             std::string greeting;
             auto paths = interface_paths(&greeting);
             if (paths.size() != 1) return "interfaces=" + std::to_string(paths.size());
             HANDLE h = open(paths[0].c_str());
             std::string r = base::to_utf8(paths[0]) + " greeting=" + greeting;
             if (h == INVALID_HANDLE_VALUE) return r + " open failed " + std::to_string(GetLastError());
             r += " create=" + base::to_utf8(std::u16string(stats(c.h).last_name));
             CloseHandle(h);
             return r;
         },
         "\\\\?\\ROOT#LEGACY_IOTEST#0000#{3c1e9a47-51f2-4d0b-9a4e-2f610b7d11c3}\\{ref} greeting=hello create=\\{ref}"},
        {"buffered request",
         [](Ctx& c) {
             char out[16] = {};
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, "hello", 5, out, sizeof out, &n);
             return outcome(ok, n) + " out=" + std::string(out, n);
         },
         "ok=1 err=0 n=5 out=hello"},
        {"buffered request, output too small: a warning with what fits",
         [](Ctx& c) {
             char out[8] = {};
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, "hello", 5, out, 3, &n);
             return outcome(ok, n) + " out=" + std::string(out, n) + " rest=" + hex(out + 3, 2);
         },
         "ok=0 err=234 n=3 out=hel rest=0000"},
        {"driver codes arrive as Win32 codes",
         [](Ctx& c) {
             std::string r;
             for (uint32_t code : {0u, 1u, 6u, 14u, 21u, 24u, 32u, 55u, 87u, 101u, 106u, 120u, 232u, 487u, 1009u,
                                   1056u, 1450u, 2404u, 13u, 82u, 85u, 195u, 258u, 1413u, 1800u, 4002u}) {
                 DWORD n;
                 BOOL ok = ioctl(c.h, IOCTL_IOTEST_STATUS, &code, 4, nullptr, 0, &n);
                 r += std::to_string(code) + ":" + std::to_string(ok ? 0 : GetLastError()) + " ";
             }
             return r;
         },
         "0:0 1:1 6:6 14:14 21:21 24:24 32:32 55:55 87:87 101:2404 106:2404 120:1 232:232 487:487 1009:1009 "
         "1056:1056 1450:1450 2404:2404 13:31 82:31 85:31 195:31 258:31 1413:31 1800:31 4002:31 "},
        {"neither request reads input and in-out output in place",
         [](Ctx& c) {
             uint32_t in[4] = {1, 2, 3, 4}, out[4] = {10, 20, 30, 40};
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_ADD, in, sizeof in, out, sizeof out, &n);
             std::ostringstream o;
             o << outcome(ok, n) << " out=" << out[0] << "," << out[1] << "," << out[2] << "," << out[3];
             return o.str();
         },
         "ok=1 err=0 n=16 out=11,22,33,44"},
        {"neither request naming bad addresses gets the driver's probe error",
         [](Ctx& c) {
             uint32_t good[2] = {1, 2};
             DWORD n = 0;
             BOOL a = ioctl(c.h, IOCTL_IOTEST_ADD, kBad, 8, good, sizeof good, &n);
             std::string r = "bad-in " + outcome(a, n);
             BOOL b = ioctl(c.h, IOCTL_IOTEST_ADD, good, sizeof good, kBad, 8, &n);
             r += " bad-out " + outcome(b, n) + " kept=" + std::to_string(good[0]);
             return r;
         },
         "bad-in ok=0 err=87 n=0 bad-out ok=0 err=87 n=0 kept=1"},
        {"buffered request naming a bad address fails the I/O manager's probe",
         [](Ctx& c) {
             char out[8];
             DWORD n = 0;
             BOOL a = ioctl(c.h, IOCTL_IOTEST_ECHO, kBad, 5, out, sizeof out, &n);
             std::string r = "bad-in " + outcome(a, n);
             BOOL b = ioctl(c.h, IOCTL_IOTEST_ECHO, "x", 1, kBad, 8, &n);
             return r + " bad-out " + outcome(b, n);
         },
         "bad-in ok=0 err=998 n=0 bad-out ok=0 err=998 n=0"},
        {"buffered request with a NULL output fails the I/O manager's probe",
         [](Ctx& c) {
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, "hello", 5, nullptr, 8, &n);
             return outcome(ok, n);
         },
         "ok=0 err=998 n=0"},
        {"direct output that is read-only or NULL cannot be locked",
         [](Ctx& c) {
             uint8_t pattern = 0x5A;
             DWORD n = 0;
             BOOL ro = ioctl(c.h, IOCTL_IOTEST_FILL, &pattern, 1, read_only_page(), 6, &n);
             std::string r = "read-only " + outcome(ro, n) + " kept=" + hex(read_only_page(), 1);
             BOOL null = ioctl(c.h, IOCTL_IOTEST_FILL, &pattern, 1, nullptr, 6, &n);
             return r + " null " + outcome(null, n);
         },
         "read-only ok=0 err=998 n=0 kept=77 null ok=0 err=998 n=0"},
        {"neither output that is read-only or NULL fails the driver's probe",
         [](Ctx& c) {
             uint32_t in[2] = {1, 2};
             DWORD n = 0;
             BOOL ro = ioctl(c.h, IOCTL_IOTEST_ADD, in, sizeof in, read_only_page(), 8, &n);
             std::string r = "read-only " + outcome(ro, n) + " kept=" + hex(read_only_page(), 1);
             BOOL null = ioctl(c.h, IOCTL_IOTEST_ADD, in, sizeof in, nullptr, 8, &n);
             return r + " null " + outcome(null, n);
         },
         "read-only ok=0 err=87 n=0 kept=77 null ok=0 err=87 n=0"},
        {"ReadFile into NULL fails the I/O manager's probe",
         [](Ctx& c) {
             Overlapped o;
             DWORD n = 0;
             BOOL ok = ReadFile(c.ho, nullptr, 8, &n, &o.ov);
             std::string r = outcome(ok, n) + " event=" + std::to_string(WaitForSingleObject(o.event, 0));
             if (!ok && GetLastError() == ERROR_IO_PENDING) CancelIoEx(c.ho, &o.ov);
             return r;
         },
         "ok=0 err=998 n=0 event=258"},
        {"a NULL input with a length is refused and the handle goes on",
         [](Ctx& c) {
             char out[8] = {};
             DWORD n = 0;
             BOOL a = ioctl(c.h, IOCTL_IOTEST_ECHO, nullptr, 4, out, sizeof out, &n);
             std::string r = "ioctl " + outcome(a, n);
             BOOL b = WriteFile(c.h, nullptr, 3, &n, nullptr);
             r += " write " + outcome(b, n);
             BOOL e = ioctl(c.h, IOCTL_IOTEST_ECHO, "ok", 2, out, sizeof out, &n);
             return r + " after " + outcome(e, n) + " out=" + std::string(out, n);
         },
         "ioctl ok=0 err=998 n=0 write ok=0 err=998 n=0 after ok=1 err=0 n=2 out=ok"},
        {"a buffered request of a large input and an output of many pages travels whole",
         [](Ctx& c) {
             std::vector<char> in(3953 + 100), out(65 * 4096 + 1, '.');
             for (size_t i = 0; i < in.size(); ++i) in[i] = char('a' + i % 26);
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_ECHO, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()), &n);
             const bool same = n == in.size() && std::equal(in.begin(), in.end(), out.begin());
             return outcome(ok, n) + " same=" + std::to_string(same) + " after=" + out[in.size()];
         },
         "ok=1 err=0 n=4053 same=1 after=."},
        {"direct output through an MDL",
         [](Ctx& c) {
             uint8_t pattern = 0x5A, out[6] = {};
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_FILL, &pattern, 1, out, sizeof out, &n);
             return outcome(ok, n) + " out=" + hex(out, sizeof out);
         },
         "ok=1 err=0 n=6 out=5a5a5a5a5a5a"},
        {"write",
         [](Ctx& c) {
             DWORD n = 0;
             BOOL ok = WriteFile(c.h, "abc", 3, &n, nullptr);
             return outcome(ok, n);
         },
         "ok=1 err=0 n=3"},
        {"read too small fails at once and sets no event",
         [](Ctx& c) {
             Overlapped o;
             char buf[2];
             DWORD n = 0;
             BOOL ok = ReadFile(c.ho, buf, sizeof buf, &n, &o.ov);
             return outcome(ok, n) + " event=" + std::to_string(WaitForSingleObject(o.event, 0));
         },
         "ok=0 err=122 n=0 event=258"},
        {"overlapped read pended and completed from a DPC",
         [](Ctx& c) {
             Overlapped o;
             uint8_t buf[8] = {};
             DWORD n = 0;
             BOOL ok = ReadFile(c.ho, buf, sizeof buf, &n, &o.ov);
             std::string r = outcome(ok, n) + " done=" + std::to_string(HasOverlappedIoCompleted(&o.ov));
             DWORD early = 0;
             BOOL ready = GetOverlappedResult(c.ho, &o.ov, &early, FALSE);
             r += " poll=" + outcome(ready, early);
             complete_reads(c.h, 1, 0x33);
             r += " wait=" + std::to_string(WaitForSingleObject(o.event, 10000));
             BOOL res = GetOverlappedResult(c.ho, &o.ov, &n, FALSE);
             uint32_t seq;
             std::memcpy(&seq, buf, 4);
             r += " result=" + outcome(res, n) + " data=" + hex(buf + 4, 4) + (seq ? " seq" : " noseq") +
                  " boost=" + std::to_string(stats(c.h).last_boost);
             return r;
         },
         "ok=0 err=997 n=0 done=0 poll=ok=0 err=996 n=0 wait=0 result=ok=1 err=0 n=8 data=33333333 seq boost=8"},
        {"overlapped device control: at once, failing at once, pended",
         [](Ctx& c) {
             Overlapped now, fails, later;
             char out[8] = {};
             DWORD n = 0;
             BOOL ok = DeviceIoControl(c.ho, IOCTL_IOTEST_ECHO, const_cast<char*>("abc"), 3, out, sizeof out, &n,
                                       &now.ov);
             std::string r = "now " + outcome(ok, n) + " event=" + std::to_string(WaitForSingleObject(now.event, 0));
             uint32_t code = 87;
             ok = DeviceIoControl(c.ho, IOCTL_IOTEST_STATUS, &code, 4, nullptr, 0, &n, &fails.ov);
             r += " fails " + outcome(ok, n) + " event=" + std::to_string(WaitForSingleObject(fails.event, 0));
             uint8_t buf[8] = {};
             ok = DeviceIoControl(c.ho, IOCTL_IOTEST_PEND, nullptr, 0, buf, sizeof buf, &n, &later.ov);
             r += " later " + outcome(ok, n);
             complete_reads(c.h, 1, 0x66);
             r += " wait=" + std::to_string(WaitForSingleObject(later.event, 10000));
             BOOL res = GetOverlappedResult(c.ho, &later.ov, &n, FALSE);
             return r + " result=" + outcome(res, n) + " data=" + hex(buf + 4, 4);
         },
         "now ok=1 err=0 n=3 event=0 fails ok=0 err=87 n=0 event=258 later ok=0 err=997 n=0 wait=0 "
         "result=ok=1 err=0 n=8 data=66666666"},
        {"ReadFileEx routines run in alertable waits",
         [](Ctx& c) {
             g_routines.clear();
             OVERLAPPED a{}, b{};
             uint8_t buf1[8], buf2[6];
             BOOL ok1 = ReadFileEx(c.ho, buf1, sizeof buf1, &a, routine);
             BOOL ok2 = ReadFileEx(c.ho, buf2, sizeof buf2, &b, routine);
             complete_reads(c.h, 1, 0x11);
             DWORD sleep = SleepEx(10000, TRUE);
             std::string r = "queued=" + std::to_string(ok1 && ok2) + " sleep=" + std::to_string(sleep);
             complete_reads(c.h, 1, 0x22);
             HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             DWORD wait = WaitForSingleObjectEx(never, 10000, TRUE);
             CloseHandle(never);
             r += " wait=" + std::to_string(wait);
             for (auto& s : g_routines) r += " [" + s + "]";
             return r + " data=" + hex(buf1 + 4, 1) + hex(buf2 + 4, 1);
         },
         "queued=1 sleep=192 wait=192 [err=0 n=8] [err=0 n=6] data=1122"},
        {"ReadFileEx: the driver's at-once failure reaches the routine, the caller's own mistakes the return",
         [](Ctx& c) {
             g_routines.clear();
             OVERLAPPED small{}, other{};
             uint8_t buf[8];
             BOOL ok = ReadFileEx(c.ho, buf, 2, &small, routine);  // the driver wants 4 bytes at least
             std::string r = "queued=" + std::to_string(ok);
             r += " sleep=" + std::to_string(SleepEx(10000, TRUE));
             for (auto& s : g_routines) r += " [" + s + "]";
             r += " internal=" + hex(reinterpret_cast<const uint8_t*>(&small.Internal), 4);
             r += " no-routine=" + outcome(ReadFileEx(c.ho, buf, sizeof buf, &other, nullptr), 0);
             r += " synchronous=" + outcome(ReadFileEx(c.h, buf, sizeof buf, &other, routine), 0);
             return r + " queued=" + std::to_string(stats(c.h).reads_queued) + " routines=" +
                    std::to_string(g_routines.size());
         },
         "queued=1 sleep=192 [err=122 n=0] internal=230000c0 no-routine=ok=0 err=87 n=0 "
         "synchronous=ok=0 err=87 n=0 queued=0 routines=1"},
        {"completions of every size arrive in the order the driver ended them",
         [](Ctx& c) {
             // Through simhost the large ones cannot take the message ring:
             // they go on the socket between the small ones.
             g_routines.clear();
             const size_t sizes[] = {8, size_t{4} << 20, 12, 300000, 16};
             std::vector<std::vector<uint8_t>> bufs;
             std::vector<OVERLAPPED> ovs(std::size(sizes));
             for (size_t i = 0; i < std::size(sizes); ++i) {
                 bufs.emplace_back(sizes[i], 0);
                 ReadFileEx(c.ho, bufs[i].data(), DWORD(sizes[i]), &ovs[i], routine);
             }
             complete_reads(c.h, uint32_t(std::size(sizes)), 0x5A);
             for (int i = 0; i < 20 && g_routines.size() < std::size(sizes); ++i) SleepEx(1000, TRUE);
             std::string r;
             for (auto& s : g_routines) r += "[" + s + "] ";
             // Reads still pending end before their buffers go.
             CancelIo(c.ho);
             for (int i = 0; i < 100 && g_routines.size() < std::size(sizes); ++i) SleepEx(100, TRUE);
             uint32_t first = 0;
             std::memcpy(&first, bufs[0].data(), 4);
             bool ordered = true, filled = true;
             for (size_t i = 0; i < bufs.size(); ++i) {
                 uint32_t seq = 0;
                 std::memcpy(&seq, bufs[i].data(), 4);
                 ordered = ordered && seq == first + i;
                 filled = filled && std::all_of(bufs[i].begin() + 4, bufs[i].end(), [](uint8_t b) { return b == 0x5A; });
             }
             return r + "ordered=" + std::to_string(ordered) + " filled=" + std::to_string(filled);
         },
         "[err=0 n=8] [err=0 n=4194304] [err=0 n=12] [err=0 n=300000] [err=0 n=16] ordered=1 filled=1"},
        {"CancelIo ends the caller's pending reads as aborted",
         [](Ctx& c) {
             g_routines.clear();
             Overlapped o;
             OVERLAPPED ex{};
             uint8_t buf[8], buf2[8];
             DWORD n = 0;
             ReadFile(c.ho, buf, sizeof buf, &n, &o.ov);
             ReadFileEx(c.ho, buf2, sizeof buf2, &ex, routine);
             BOOL cancelled = CancelIo(c.ho);
             BOOL res = GetOverlappedResult(c.ho, &o.ov, &n, TRUE);
             std::string r = "cancel=" + std::to_string(cancelled) + " result=" + outcome(res, n);
             r += " sleep=" + std::to_string(SleepEx(10000, TRUE));
             for (auto& s : g_routines) r += " [" + s + "]";
             return r + " queued=" + std::to_string(stats(c.h).reads_queued);
         },
         "cancel=1 result=ok=0 err=995 n=0 sleep=192 [err=995 n=0] queued=0"},
        {"CancelIoEx names one request",
         [](Ctx& c) {
             Overlapped one, two;
             uint8_t b1[8], b2[8];
             DWORD n = 0;
             ReadFile(c.ho, b1, sizeof b1, &n, &one.ov);
             ReadFile(c.ho, b2, sizeof b2, &n, &two.ov);
             BOOL ex = CancelIoEx(c.ho, &two.ov);
             BOOL res = GetOverlappedResult(c.ho, &two.ov, &n, TRUE);
             std::string r = "cancel=" + std::to_string(ex) + " two=" + outcome(res, n) +
                             " one-done=" + std::to_string(HasOverlappedIoCompleted(&one.ov));
             BOOL again = CancelIoEx(c.ho, &two.ov);
             r += " again=" + std::to_string(again) + "/" + std::to_string(again ? 0 : GetLastError());
             complete_reads(c.h, 1, 0x44);
             res = GetOverlappedResult(c.ho, &one.ov, &n, TRUE);
             return r + " one=" + outcome(res, n);
         },
         "cancel=1 two=ok=0 err=995 n=0 one-done=0 again=0/1168 one=ok=1 err=0 n=8"},
        {"a synchronous read waits in the kernel until it completes",
         [](Ctx& c) {
             // The reader holds c.h (a synchronous file takes one request at
             // a time): the test drives the driver through another handle.
             HANDLE other = open(u"\\\\.\\IoTest");
             uint8_t buf[8] = {};
             DWORD n = 0;
             BOOL ok = FALSE;
             std::thread reader([&] { ok = ReadFile(c.h, buf, sizeof buf, &n, nullptr); });
             for (int i = 0; i < 1000 && stats(other).reads_queued == 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             complete_reads(other, 1, 0x55);
             reader.join();
             CloseHandle(other);
             return outcome(ok, n) + " data=" + hex(buf + 4, 4);
         },
         "ok=1 err=0 n=8 data=55555555"},
        {"a mapped page is the kernel's memory",
         [](Ctx& c) {
             uint64_t address = 0;
             DWORD n = 0;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_MAP, nullptr, 0, &address, sizeof address, &n);
             if (!ok || !address) return "map " + outcome(ok, n);
             auto* page = reinterpret_cast<uint32_t*>(address);
             page[4] = 0x12345678;  // written here, read by the kernel at its own address
             uint32_t offset = 16, seen = 0;
             BOOL peek = ioctl(c.h, IOCTL_IOTEST_PEEK, &offset, 4, &seen, 4, &n);
             std::ostringstream o;
             o << "map=" << ok << " aligned=" << ((address & 4095) == 0) << " peek=" << peek << " seen=" << std::hex
               << seen;
             BOOL unmap = ioctl(c.h, IOCTL_IOTEST_UNMAP, &address, 8, nullptr, 0, &n);
             o << " unmap=" << unmap;
             return o.str();
         },
         "map=1 aligned=1 peek=1 seen=12345678 unmap=1"},
        {"a custom notification reaches the handle's watcher",
         [](Ctx& c) {
             Inbox inbox;
             CM_NOTIFY_FILTER f{};
             f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
             f.u.DeviceHandle.hTarget = c.h;
             HCMNOTIFICATION reg;
             CONFIGRET cr = inbox.watch(f, &reg);
             if (cr != CR_SUCCESS) return "register=" + std::to_string(cr);
             uint32_t cv[2] = {0x40004, 48000};
             DWORD n;
             ioctl(c.h, IOCTL_IOTEST_NOTIFY, cv, sizeof cv, nullptr, 0, &n);
             inbox.wait(1);
             CM_Unregister_Notification(reg);
             ioctl(c.h, IOCTL_IOTEST_NOTIFY, cv, sizeof cv, nullptr, 0, &n);  // nobody listens now
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             std::lock_guard g(inbox.m);
             std::string r;
             for (auto& s : inbox.items) r += "[" + s + "]";
             return r;
         },
         "[event=test off=-1 size=20 code=40004 value=48000]"},
        {"interface removal and arrival are announced",
         [](Ctx& c) {
             Inbox inbox;
             CM_NOTIFY_FILTER f{};
             f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
             f.u.DeviceInterface.ClassGuid = kIoTestInterface;
             HCMNOTIFICATION reg;
             if (inbox.watch(f, &reg) != CR_SUCCESS) return std::string("register");
             uint32_t state = 0;
             DWORD n;
             ioctl(c.h, IOCTL_IOTEST_INTERFACE, &state, 4, nullptr, 0, &n);
             inbox.wait(1);
             std::string r = "present=" + std::to_string(interface_paths().size());
             state = 1;
             ioctl(c.h, IOCTL_IOTEST_INTERFACE, &state, 4, nullptr, 0, &n);
             inbox.wait(2);
             r += "," + std::to_string(interface_paths().size());
             CM_Unregister_Notification(reg);
             std::lock_guard g(inbox.m);
             for (auto& s : inbox.items) r += " [" + s + "]";
             return r;
         },
         "present=0,1 [removal \\\\?\\ROOT#LEGACY_IOTEST#0000#{3c1e9a47-51f2-4d0b-9a4e-2f610b7d11c3}\\{ref}] "
         "[arrival \\\\?\\ROOT#LEGACY_IOTEST#0000#{3c1e9a47-51f2-4d0b-9a4e-2f610b7d11c3}\\{ref}]"},
        {"enabling an enabled interface answers that its name exists",
         [](Ctx& c) {
             uint32_t state = 1;
             Overlapped o;
             DWORD n = 0;
             BOOL ok = DeviceIoControl(c.ho, IOCTL_IOTEST_INTERFACE, &state, 4, nullptr, 0, &n, &o.ov);
             if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(c.ho, &o.ov, &n, TRUE);
             std::ostringstream r;
             r << outcome(ok, n) << " status=" << std::hex << static_cast<uint32_t>(o.ov.Internal);
             return r.str();
         },
         "ok=1 err=0 n=0 status=40000000"},
        {"a synchronous request without a byte count is refused unsent",
         [](Ctx& c) {
             char out[8] = {};
             BOOL ok = DeviceIoControl(c.h, IOCTL_IOTEST_ECHO, const_cast<char*>("hello"), 5, out, sizeof out, nullptr,
                                       nullptr);
             return outcome(ok, 0) + " out=" + std::string(out);
         },
         "ok=0 err=87 n=0 out="},
        {"device calls on a handle that is not a file name an invalid handle",
         [](Ctx&) {
             HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             char out[8];
             DWORD n = 0;
             BOOL a = ioctl(e, IOCTL_IOTEST_ECHO, "x", 1, out, sizeof out, &n);
             std::string r = "ioctl " + outcome(a, n);
             BOOL b = CancelIo(e);
             r += " cancel " + outcome(b, 0);
             CloseHandle(e);
             return r;
         },
         "ioctl ok=0 err=6 n=0 cancel ok=0 err=6 n=0"},
        {"a wait on this process times out while it runs",
         [](Ctx&) {
             const DWORD now = WaitForSingleObject(GetCurrentProcess(), 0);
             HANDLE both[2] = {GetCurrentProcess(), CreateEventW(nullptr, TRUE, TRUE, nullptr)};
             const DWORD any = WaitForMultipleObjects(2, both, FALSE, 0);
             CloseHandle(both[1]);
             return "wait=" + std::to_string(now) + " any=" + std::to_string(any);
         },
         "wait=258 any=1"},
        {"duplicated handles share one file object",
         [](Ctx& c) {
             HANDLE a = open(u"\\\\.\\IoTest");
             HANDLE b = nullptr;
             DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS);
             const IoTestStats s0 = stats(c.h);
             CloseHandle(a);
             const IoTestStats s1 = stats(c.h);
             char out[4];
             DWORD n = 0;
             BOOL ok = ioctl(b, IOCTL_IOTEST_ECHO, "dup", 3, out, sizeof out, &n);
             CloseHandle(b);
             const IoTestStats s2 = stats(c.h);
             return "after-first cleanups+" + std::to_string(s1.cleanups - s0.cleanups) + " dup " + outcome(ok, n) +
                    " after-last cleanups+" + std::to_string(s2.cleanups - s0.cleanups) + " closes+" +
                    std::to_string(s2.closes - s0.closes);
         },
         "after-first cleanups+0 dup ok=1 err=0 n=3 after-last cleanups+1 closes+1"},
        {"a pointer inside a request is reached through an MDL",
         [](Ctx& c) {
             uint8_t bytes[3] = {1, 2, 3};
             IoTestLock l{reinterpret_cast<uint64_t>(bytes), sizeof bytes, 0};
             DWORD n;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_LOCK, &l, sizeof l, nullptr, 0, &n);
             std::string r = outcome(ok, n) + " bytes=" + hex(bytes, 3);
             l.address = reinterpret_cast<uint64_t>(kBad);
             BOOL bad = ioctl(c.h, IOCTL_IOTEST_LOCK, &l, sizeof l, nullptr, 0, &n);
             return r + " bad " + outcome(bad, n);
         },
         "ok=1 err=0 n=0 bytes=020304 bad ok=0 err=87 n=0"},
        {"a pointer inside a request is probed and reached at the caller's address",
         [](Ctx& c) {
             uint8_t bytes[5000];
             for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(i);
             // Across a page boundary; the bytes around it stay as they are.
             IoTestLock l{reinterpret_cast<uint64_t>(bytes + 1), sizeof bytes - 2, 0};
             DWORD n;
             BOOL ok = ioctl(c.h, IOCTL_IOTEST_POKE, &l, sizeof l, nullptr, 0, &n);
             bool all = true;
             for (size_t i = 1; i + 1 < sizeof bytes; ++i) all = all && bytes[i] == uint8_t(i + 1);
             std::string r = outcome(ok, n) + " all=" + std::to_string(all) + " ends=" + hex(bytes, 1) +
                             hex(bytes + sizeof bytes - 1, 1);
             l = {reinterpret_cast<uint64_t>(read_only_page()), 4, 0};
             BOOL ro = ioctl(c.h, IOCTL_IOTEST_POKE, &l, sizeof l, nullptr, 0, &n);
             l.address = reinterpret_cast<uint64_t>(kBad);
             BOOL bad = ioctl(c.h, IOCTL_IOTEST_POKE, &l, sizeof l, nullptr, 0, &n);
             return r + " read-only " + outcome(ro, n) + " kept=" + hex(read_only_page(), 1) + " bad " + outcome(bad, n);
         },
         "ok=1 err=0 n=0 all=1 ends=0087 read-only ok=0 err=998 n=0 kept=77 bad ok=0 err=998 n=0"},
        {"closing a handle cancels its pending reads (CLEANUP)",
         [](Ctx& c) {
             HANDLE h = open(u"\\\\.\\IoTest", true);
             Overlapped a, b;
             uint8_t b1[8], b2[8];
             DWORD n = 0;
             ReadFile(h, b1, sizeof b1, &n, &a.ov);
             ReadFile(h, b2, sizeof b2, &n, &b.ov);
             const IoTestStats s0 = stats(c.h);
             CloseHandle(h);
             WaitForSingleObject(a.event, 10000);
             WaitForSingleObject(b.event, 10000);
             const IoTestStats s1 = stats(c.h);
             std::ostringstream o;
             o << "status=" << std::hex << a.ov.Internal << "," << b.ov.Internal << std::dec
               << " cancelled+" << s1.reads_cancelled - s0.reads_cancelled << " cleanups+"
               << s1.cleanups - s0.cleanups << " closes+" << s1.closes - s0.closes;
             return o.str();
         },
         "status=c0000120,c0000120 cancelled+2 cleanups+1 closes+1"},
    };
    return table;
}

std::vector<std::string> run_table() {
    std::vector<std::string> out;
    Ctx c;
    c.h = open(u"\\\\.\\IoTest");
    c.ho = open(u"\\\\.\\IoTest", true);
    if (c.h == INVALID_HANDLE_VALUE || c.ho == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open the test device: " << GetLastError();
        return out;
    }
    for (const auto& s : scenarios()) out.push_back(s.run(c));
    CloseHandle(c.h);
    CloseHandle(c.ho);
    return out;
}

void expect_table(const std::vector<std::string>& got, const char* how) {
    const auto& table = scenarios();
    ASSERT_EQ(got.size(), table.size()) << how;
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(got[i], table[i].expected) << how << ": " << table[i].name;
}

std::vector<std::string> run_in_process() {
    auto root = make_root("inproc");
    sim::register_builtin_driver(u"iotest", DriverEntry);
    std::vector<std::string> got;
    {
        sim::HostOptions o;
        o.root = root;
        o.bug_check = kernel::BugCheckMode::raise;
        sim::Host host(std::move(o));
        EXPECT_EQ(host.loads().size(), 1u);
        host.attach_win32();
        got = run_table();
        host.shutdown();
    }
    remove_root(root);
    return got;
}

TEST(DevicePath, SameResultsInProcessAndThroughSimhost) {
    const auto local = run_in_process();
    expect_table(local, "in-process");
    std::vector<std::string> remote;
    with_simhost("remote", [&](SimhostProcess&, const std::filesystem::path&) { remote = run_table(); });
    expect_table(remote, "through simhost");
    EXPECT_EQ(local, remote);
}

}  // namespace
