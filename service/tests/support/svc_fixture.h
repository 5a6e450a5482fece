// The service's test machine: a machine root, an in-memory registry with
// the console session of user "Anna", the quota key, a core-interface port
// the test drives, copies of the stand-in program, and a record of the
// service's diagnostic texts.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "machine/clock.h"
#include "machine/description.h"
#include "machine/registry.h"
#include "machine/registry_defs.h"
#include "service/DvCoreIfPort.h"
#include "service/svcGLOB.h"
#include "win32/devinst.h"
#include "win32/handle.h"
#include "win32/psapi.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/testing.h"
#include "win32/wts.h"
#include "base/build_paths.h"

namespace svc_test {

// The quota values sit in this key and the markers of a raise are subkeys of it, so set_quotas,
// quota and marker all build on this one path.
inline constexpr char16_t kQuotaKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// Packs four characters with the first in the top byte: "4980" gives 0x34393830. The parameter is
// an array of five, so a literal of another length does not compile, and the uint8_t casts keep a
// negative char from spreading its sign into the upper bytes.
constexpr uint32_t product(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Fields other than the name and the product code stay zero. A name too long for the field is cut
// and still terminated.
inline DCIF_CARD_INFO card(const char* name, uint32_t code) {
    DCIF_CARD_INFO i{};
    std::snprintf(i.Name, sizeof i.Name, "%s", name);
    i.ProductInfo.PID = code;
    return i;
}

// A card handle the tests make up: the fake port only passes it on.
inline DCIF_HCARD fake_card(uintptr_t id) { return reinterpret_cast<DCIF_HCARD>(id); }

// The core-interface port as a test drives it.
class FakeCoreIf : public IDvCoreIf {
public:
    int init_result = DCIF_OK;
    // Any value but DCIF_OK makes the registration fail before the callback is stored, so neither
    // the present cards nor later calls of raise reach the service.
    int register_result = DCIF_OK;
    // Reported (event 1) before dcif_RegisterCallback returns.
    std::vector<std::pair<uintptr_t, DCIF_CARD_INFO>> present;
    // Null while nobody is registered. It is atomic because raise may read it on one thread while
    // another registers or unregisters.
    std::atomic<dcif_EventCallback> callback{nullptr};
    // Calls are counted on entry, so refused ones count too.
    std::atomic<int> inits{0}, registrations{0}, unregistrations{0}, dones{0};

    int dcif_Init(DWORD* v) override {
        ++inits;
        *v = 0x04030600;
        return init_result;
    }
    int dcif_RegisterCallback(dcif_EventCallback cb, void*, DWORD) override {
        ++registrations;
        if (register_result != DCIF_OK) return register_result;
        callback = cb;
        // The callback runs on the registering thread while the registration is still in progress,
        // so the service has to cope with card events before its own call has returned.
        for (auto& [h, info] : present) cb(nullptr, fake_card(h), dcifev_pnp_AddHw, &info);
        return DCIF_OK;
    }
    int dcif_UnregisterCallback(dcif_EventCallback, void*) override {
        ++unregistrations;
        callback = nullptr;
        return DCIF_OK;
    }
    int dcif_Done() override {
        ++dones;
        return DCIF_OK;
    }
    std::wstring ResultText(int r) override { return std::to_wstring(r); }
    void raise(uintptr_t h, DWORD ev, const DCIF_CARD_INFO& info) {
        // The pointer is loaded once, so an unregistration between the test and the call cannot
        // turn it into null. The callback runs on the caller's thread and has finished when raise
        // returns; without a registration the event is dropped.
        if (auto cb = callback.load()) cb(nullptr, fake_card(h), ev, &info);
    }
};

// The diagnostic texts handed to the sink.
inline std::mutex& log_lock() {
    // A static inside an inline function is one object for the whole test program and is built on
    // first use.
    static std::mutex m;
    return m;
}
inline std::vector<std::wstring>& log_lines() {
    static std::vector<std::wstring> v;
    return v;
}
// The sink may be called from the session thread while a test reads the lines, so writer and
// readers take the same lock.
inline void capture(const std::wstring& t) {
    std::lock_guard g(log_lock());
    log_lines().push_back(t);
}
inline bool logged(const std::wstring& text) {
    std::lock_guard g(log_lock());
    // The whole text must match; logged_count is the one that compares beginnings.
    for (const auto& l : log_lines())
        if (l == text) return true;
    return false;
}
inline int logged_count(const std::wstring& prefix) {
    std::lock_guard g(log_lock());
    int n = 0;
    // Searching backwards from position 0 can match just at the start of the line, so a prefix
    // further inside does not count.
    for (const auto& l : log_lines())
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

struct Listed {
    DWORD pid;
    DWORD session;
    std::u16string image;
};

// The machine's listed processes that run.
inline std::vector<Listed> listed() {
    std::vector<Listed> r;
    // Room for 256 ids; processes beyond that would be missing from the list.
    DWORD ids[256];
    DWORD bytes = 0;
    // A failed enumeration looks the same to callers as a machine with no process.
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return r;
    for (DWORD i = 0; i < bytes / 4; ++i) {
        // The session stays 0 if its lookup fails.
        Listed l{ids[i], 0, {}};
        ProcessIdToSessionId(ids[i], &l.session);
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        // A process that cannot be opened is left out, and so out of the counts made from this
        // list.
        if (!h) continue;
        WCHAR buf[260];
        // The length excludes the terminator. If the name cannot be read it is 0, and the process
        // is still listed, with an empty image.
        const DWORD n = GetModuleFileNameExW(h, nullptr, buf, 260);
        l.image.assign(buf, n);
        CloseHandle(h);
        r.push_back(l);
    }
    return r;
}

// Googletest builds a new fixture object for each test, so the port's counters and results start
// afresh, while the sink, the registry, the clock and the log lines are process-wide and have to
// be set and undone by hand.
class SvcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-svc-XXXXXX";
        // mkdtemp writes the unique name into the array itself, which is why it is not a pointer
        // to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("ZX8_MACHINE", root_.c_str(), 1);
        machine::set_description(machine::Description::parse("[user]\nname = Anna\n"));
        win32::reset_process_token();
        win32::testing::run_as_system();  // the service's code runs here
        machine::registry::set_current(machine::registry::Store::open_memory());
        win32::sessions::boot();
        // Both values lie above the limits at which CheckSysResources raises a quota, so a test
        // starts with nothing to repair.
        set_quotas(30000, 30000);
        {
            // The lines outlive a test. Without this, logged could find a text that an earlier
            // test produced.
            std::lock_guard g(log_lock());
            log_lines().clear();
        }
        svcSetLogSink(capture);
        svcSetCoreIf(&core_);
        app_ = stand_in("app");
        svcSetManagerApp(base::to_wide(app_.string()));
        // Taken last, so that handles opened by the set-up itself belong to the baseline that
        // TearDown compares with.
        handles_ = win32::open_handle_count();
    }
    void TearDown() override {
        // The processes go first: they run from copies below root_, which is removed further down.
        end_listed();
        // A discarded time-out thread closes its own handles as it ends.
        EXPECT_TRUE(eventually([&] { return win32::open_handle_count() == handles_; }))
            << "a handle was left open: " << win32::open_handle_count() << " for " << handles_;
        // core_ dies with the fixture, so the service must let go of its address here.
        svcSetCoreIf(nullptr);
        svcSetLogSink(nullptr);
        svcSetManagerApp(L"");
        machine::registry::set_current(nullptr);
        std::filesystem::remove_all(root_);
        ::unsetenv("ZX8_MACHINE");
        machine::set_description(machine::Description{});
        win32::reset_process_token();
    }

    // A copy of the stand-in program as <root>/<folder>/TavrinZX8m.
    std::filesystem::path stand_in(const std::string& folder) {
        const auto dir = root_ / folder;
        std::filesystem::create_directories(dir);
        const auto p = dir / "TavrinZX8m";
        // Overwriting lets a test call this again for the same folder; stand_in("app") puts a
        // removed manager application back at the path the service was given.
        std::filesystem::copy_file(base::build_path("SVC_TEST_PROGRAM"), p,
                                   std::filesystem::copy_options::overwrite_existing);
        return p;
    }

    static void set_quotas(std::optional<DWORD> gdi, std::optional<DWORD> user) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kQuotaKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // Both values are deleted first, so an empty optional leaves the value missing whatever
        // was there before. The results are ignored because there may be nothing to delete.
        RegDeleteValueW(k, u"GDIProcessHandleQuota");
        RegDeleteValueW(k, u"UserProcessHandleQuota");
        if (gdi) RegSetValueExW(k, u"GDIProcessHandleQuota", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*gdi), 4);
        if (user) RegSetValueExW(k, u"UserProcessHandleQuota", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*user), 4);
        RegCloseKey(k);
    }
    static std::optional<DWORD> quota(const char16_t* name) {
        DWORD v = 0, size = 4, type = 0;
        // Any type is accepted by the read and then compared, so a value stored as text comes back
        // as empty, just like a missing one.
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kQuotaKey, name, RRF_RT_ANY, &type, &v, &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            return std::nullopt;
        return v;
    }
    // The existence of the subkey is the whole information; no value in it is read.
    static bool marker(const char16_t* name) {
        HKEY k;
        const std::u16string p = std::u16string(kQuotaKey) + u"\\" + name;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }

    // Installs the software component; returns its driver key path.
    std::u16string install_component(bool present = true) {
        // The component names app_ as its program. The returned path is relative to
        // HKEY_LOCAL_MACHINE, the form state_of expects.
        auto d = win32::devices::software_component(base::to_u16(app_.string()));
        d.present = present;
        return win32::devices::install(d);
    }
    // Empty means that the value could not be read, which differs from a stored 0.
    static std::optional<DWORD> state_of(const std::u16string& driver_key) {
        DWORD v = 0, size = 4, type = 0;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, driver_key.c_str(), u"State", RRF_RT_ANY, &type, &v, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        return v;
    }

    // Ends every listed process.
    static void end_listed() {
        for (const Listed& l : listed()) ::kill(static_cast<pid_t>(l.pid), SIGKILL);
        // The kill does not wait for the end, so the list is polled for about a second, 200 times
        // 5 ms. After that the function returns even if something is still listed.
        for (int i = 0; i < 200 && !listed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits (real time) until pred holds; false after two seconds.
    template <class P>
    static bool eventually(P pred) {
        for (int i = 0; i < 400; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One more look after the last sleep, so a change during those 5 ms still counts.
        return pred();
    }

    std::filesystem::path root_;
    std::filesystem::path app_;
    FakeCoreIf core_;
    size_t handles_ = 0;
};

// Virtual machine time for one test.
struct VirtualTime {
    // Made as a local object in a test: the machine clock stands in virtual time until the scope
    // ends, and the destructor restores the default clock even when an assertion leaves the test
    // early.
    VirtualTime() {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        machine::clock().reset(c);
    }
    ~VirtualTime() { machine::clock().reset(machine::ClockConfig{}); }
    // Advances in steps of step_ms, pausing briefly in real time between
    // steps so that the woken threads go back to their waits.
    static void run(int total_ms, int step_ms = 100, const std::function<void(int)>& at = {}) {
        // The hook sees the time before the step. The total is rounded up to whole steps: 250 ms
        // in steps of 100 calls at with 0, 100 and 200 and advances 300 ms. step_ms must be above
        // zero or the loop does not end.
        for (int t = 0; t < total_ms; t += step_ms) {
            if (at) at(t);
            machine::clock().advance(std::chrono::milliseconds(step_ms));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace svc_test
