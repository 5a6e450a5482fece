#include "win32/psapi.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ntstatus.h"
#include "base/winerror.h"
#include "machine_state.h"
#include "process_internal.h"
#include "win32/process.h"
#include "win32/wts.h"

namespace {

using namespace win32::state;

// The start time of a host process (clock ticks since the host's boot); 0
// when it does not run (a zombie counts as ended).
uint64_t host_start_time(DWORD pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // fields[0] is the state (field 3), the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
    return std::stoull(fields[19]);
}

std::u16string id_text(DWORD id) {
    std::string s = std::to_string(id);
    return std::u16string(s.begin(), s.end());
}

struct Entry {
    DWORD pid = 0;
    DWORD session = 0;
    std::u16string image;
    bool joined = false;  // listed by itself (add_self)
};

// The listed processes that run; ended ones are dropped from the list.
std::vector<Entry> live_entries() {
    Lock lock;  // an entry being written is never taken for an ended one
    std::vector<Entry> r;
    std::shared_ptr<Store> s;
    KeyId k;
    if (!area(u"Processes", &s, &k)) return r;
    std::vector<KeyId> dead;
    KeyId child;
    for (ULONG i = 0; NT_SUCCESS(s->enum_key(k, i, &child)); ++i) {
        machine::registry::KeyInfo info;
        if (!NT_SUCCESS(s->query_key(child, &info))) continue;
        Entry e;
        e.pid = static_cast<DWORD>(std::stoul(std::string(info.name.begin(), info.name.end())));
        const uint64_t start = get_qword(*s, child, u"Start", 0);
        if (start == 0 || host_start_time(e.pid) != start) {
            dead.push_back(child);
            continue;
        }
        e.session = get_dword(*s, child, u"Session", 0);
        e.image = get_string(*s, child, u"Image");
        e.joined = get_dword(*s, child, u"Joined", 0) != 0;
        r.push_back(std::move(e));
    }
    for (KeyId d : dead) s->delete_tree(d, true);
    std::sort(r.begin(), r.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    return r;
}

bool find_entry(DWORD pid, Entry* out) {
    for (Entry& e : live_entries())
        if (e.pid == pid) {
            *out = std::move(e);
            return true;
        }
    return false;
}

class ProcessRef : public win32::Object {
public:
    const char* type_name() const override { return "ProcessRef"; }
    Entry entry;
};

}  // namespace

DWORD win32::opened_process_id(HANDLE h) {
    auto ref = win32::lookup_handle_as<ProcessRef>(h);
    return ref ? ref->entry.pid : 0;
}

namespace win32::processes {

namespace {

void list(DWORD pid, DWORD session, std::u16string image, bool joined) {
    Lock lock;
    std::shared_ptr<Store> s;
    KeyId k;
    if (!area(u"Processes", &s, &k)) return;
    machine::registry::CreateOptions o;
    o.is_volatile = true;
    KeyId child;
    bool created = false;
    if (!NT_SUCCESS(s->create(k, id_text(pid), o, &child, &created))) return;
    set_dword(*s, child, u"Session", session);
    set_string(*s, child, u"Image", image);
    set_qword(*s, child, u"Start", host_start_time(pid));
    set_dword(*s, child, u"Joined", joined ? 1 : 0);
}

}  // namespace

void add(DWORD pid, DWORD session, std::u16string image) { list(pid, session, std::move(image), false); }

void add_self(DWORD session, std::u16string image) { list(GetCurrentProcessId(), session, std::move(image), true); }

size_t end_session(DWORD session, std::chrono::milliseconds grace, Ending which) {
    const DWORD self = GetCurrentProcessId();
    std::vector<Entry> ending;
    for (Entry& e : live_entries())
        if (e.session == session && e.pid != self && (which == Ending::all || !e.joined)) ending.push_back(std::move(e));
    for (const Entry& e : ending) ::kill(static_cast<pid_t>(e.pid), SIGTERM);
    auto running = [&] {
        std::vector<DWORD> r;
        for (const Entry& e : live_entries())
            for (const Entry& x : ending)
                if (e.pid == x.pid) r.push_back(e.pid);
        return r;
    };
    const auto end = std::chrono::steady_clock::now() + grace;
    while (!running().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (DWORD pid : running()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return ending.size();
}

}  // namespace win32::processes

BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
    if (!lpcbNeeded || (!lpidProcess && cb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<Entry> all = live_entries();
    const size_t n = std::min<size_t>(all.size(), cb / sizeof(DWORD));
    for (size_t i = 0; i < n; ++i) lpidProcess[i] = all[i].pid;
    *lpcbNeeded = static_cast<DWORD>(n * sizeof(DWORD));
    return TRUE;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    auto ref = std::make_shared<ProcessRef>();
    if (!find_entry(dwProcessId, &ref->entry)) {
        // Not listed: the calling process, or another program of the host itself.
        if (dwProcessId == 0 || (dwProcessId != GetCurrentProcessId() && host_start_time(dwProcessId) == 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        ref->entry.pid = dwProcessId;
    }
    return win32::insert_handle(ref, dwDesiredAccess);
}

BOOL EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded) {
    ACCESS_MASK granted = 0;
    auto ref = std::dynamic_pointer_cast<ProcessRef>(win32::lookup_handle(hProcess, &granted));
    if (!ref) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((granted & (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) != (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpcbNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpcbNeeded = sizeof(HMODULE);
    if (cb >= sizeof(HMODULE) && lphModule) lphModule[0] = reinterpret_cast<HMODULE>(0x140000000ull);
    return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE, LPWSTR lpFilename, DWORD nSize) {
    ACCESS_MASK granted = 0;
    auto ref = std::dynamic_pointer_cast<ProcessRef>(win32::lookup_handle(hProcess, &granted));
    if (!ref) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if ((granted & (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) != (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& p = ref->entry.image;
    const size_t n = std::min<size_t>(p.size(), nSize - 1);
    std::memcpy(lpFilename, p.data(), n * sizeof(WCHAR));
    lpFilename[n] = 0;
    if (n < p.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (!pSessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Entry e;
    if (find_entry(dwProcessId, &e)) {
        *pSessionId = e.session;
        return TRUE;
    }
    if (dwProcessId == GetCurrentProcessId() || host_start_time(dwProcessId) != 0) {
        *pSessionId = 0;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
