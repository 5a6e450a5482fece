#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ntstatus.h"
#include "base/text.h"
#include "base/winerror.h"
#include "machine/clock.h"
#include "machine/description.h"
#include "machine_state.h"
#include "process_internal.h"
#include "win32/psapi.h"
#include "win32/security.h"
#include "win32/device_transport.h"
#include "win32/userhost.h"
#include "win32/window_link.h"
#include "win32/wts.h"

namespace {

using namespace win32::state;
using win32::sessions::Session;

constexpr size_t kKeptEvents = 256;
// How long a window may take to answer an end-session message.
constexpr UINT kEndSessionAnswerMs = 5000;

// The session ends: every top-level window of its processes gets
// WM_QUERYENDSESSION, then WM_ENDSESSION (the session ends whatever they
// answered), each answer waited for at most kEndSessionAnswerMs. Without
// the machine's window table only this process's windows can be told.
void tell_windows_session_ends(DWORD session) {
    constexpr LPARAM reason = ENDSESSION_LOGOFF;
    auto link = win32::device_transport()->window_link();
    std::vector<win32::SharedWindow> windows;
    if (!link || !NT_SUCCESS(link->list(session, &windows))) {
        DWORD own = 0;
        if (ProcessIdToSessionId(GetCurrentProcessId(), &own) && own == session)
            win32::deliver_end_session(reason, true, kEndSessionAnswerMs);
        return;
    }
    for (const auto& w : windows) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(w.hwnd, WM_QUERYENDSESSION, 0, reason, SMTO_ABORTIFHUNG, kEndSessionAnswerMs, &ignored);
    }
    for (const auto& w : windows) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(w.hwnd, WM_ENDSESSION, TRUE, reason, SMTO_ABORTIFHUNG, kEndSessionAnswerMs, &ignored);
    }
}

struct Area {
    std::shared_ptr<Store> store;
    KeyId key{};
    explicit operator bool() const { return store != nullptr; }
};

Area open_area() {
    Area a;
    if (!area(u"Sessions", &a.store, &a.key)) a.store = nullptr;
    return a;
}

std::u16string id_text(DWORD id) {
    std::string s = std::to_string(id);
    return std::u16string(s.begin(), s.end());
}

std::optional<Session> read_session(Area& a, DWORD id) {
    KeyId k;
    if (!NT_SUCCESS(a.store->open(a.key, id_text(id), &k))) return std::nullopt;
    Session s;
    s.id = id;
    s.user = get_string(*a.store, k, u"User");
    s.locked = get_dword(*a.store, k, u"Locked", 0) != 0;
    if (!s.user.empty()) s.logon_ns = static_cast<int64_t>(get_qword(*a.store, k, u"LogonTime", 0));
    return s;
}

void write_session(Area& a, const Session& s) {
    machine::registry::CreateOptions o;
    o.is_volatile = true;
    KeyId k;
    bool created = false;
    if (!NT_SUCCESS(a.store->create(a.key, id_text(s.id), o, &k, &created))) return;
    set_string(*a.store, k, u"User", s.user);
    set_dword(*a.store, k, u"Locked", s.locked ? 1 : 0);
    set_qword(*a.store, k, u"LogonTime", static_cast<uint64_t>(s.logon_ns));
}

struct EventRecord {
    DWORD seq;
    DWORD event;
    DWORD session;
};

std::vector<EventRecord> read_events(Area& a) {
    machine::registry::Value v;
    std::vector<EventRecord> r;
    if (!NT_SUCCESS(a.store->query_value(a.key, u"Events", &v))) return r;
    r.resize(v.data.size() / sizeof(EventRecord));
    std::memcpy(r.data(), v.data.data(), r.size() * sizeof(EventRecord));
    return r;
}

void raise_event(Area& a, DWORD event, DWORD session) {
    std::vector<EventRecord> r = read_events(a);
    const DWORD seq = get_dword(*a.store, a.key, u"Seq", 0) + 1;
    r.push_back({seq, event, session});
    if (r.size() > kKeptEvents) r.erase(r.begin(), r.begin() + static_cast<long>(r.size() - kKeptEvents));
    a.store->set_value(a.key, u"Events", REG_BINARY, r.data(), r.size() * sizeof(EventRecord));
    set_dword(*a.store, a.key, u"Seq", seq);
}

// Session notifications of this process.
struct Watcher {
    std::mutex m;
    struct Registration {
        DWORD flags;
        DWORD from_seq;  // events after this one
    };
    std::map<HWND, Registration> windows;
    bool running = false;
    DWORD delivered = 0;

    void run() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // One pass at a time with the registrations, so a registration
            // sees either all of a pass or none of it.
            std::lock_guard g(m);
            if (windows.empty()) continue;  // nothing to deliver: the registry stays untouched
            Area a = open_area();
            if (!a) continue;
            const DWORD seq = get_dword(*a.store, a.key, u"Seq", 0);
            if (seq == delivered) continue;
            if (seq < delivered) delivered = 0;  // a new boot
            DWORD own_session = 0;
            ProcessIdToSessionId(GetCurrentProcessId(), &own_session);
            for (const EventRecord& e : read_events(a)) {
                if (e.seq <= delivered || e.seq > seq) continue;
                for (auto& [hwnd, reg] : windows) {
                    if (e.seq <= reg.from_seq) continue;
                    if (reg.flags != NOTIFY_FOR_ALL_SESSIONS && e.session != own_session) continue;
                    PostMessageW(hwnd, WM_WTSSESSION_CHANGE, e.event, static_cast<LPARAM>(e.session));
                }
            }
            delivered = seq;
        }
    }
};

Watcher& watcher() {
    static auto* w = new Watcher;
    return *w;
}

class SessionToken : public win32::Token {
public:
    SessionToken(std::shared_ptr<State> s, DWORD session) : Token(std::move(s)), session_(session) {}
    DWORD session() const { return session_; }

private:
    DWORD session_;
};

}  // namespace

namespace win32::sessions {

void boot() {
    Lock l;
    Area a = open_area();
    if (!a) return;
    a.store->delete_tree(a.key, false);
    Session s;
    s.id = 1;
    s.user = simulated_user().name;
    s.logon_ns = machine::clock().uptime_ns();
    write_session(a, s);
    set_dword(*a.store, a.key, u"Console", 1);
    set_dword(*a.store, a.key, u"NextId", 2);
    set_dword(*a.store, a.key, u"Seq", 0);
}

std::optional<Session> console() {
    Area a = open_area();
    if (!a) return std::nullopt;
    const DWORD id = get_dword(*a.store, a.key, u"Console", kNoSession);
    if (id == kNoSession) return std::nullopt;
    return read_session(a, id);
}

std::optional<Session> find(DWORD id) {
    Area a = open_area();
    if (!a) return std::nullopt;
    return read_session(a, id);
}

bool logoff() {
    DWORD id = kNoSession;
    {
        Lock l;
        Area a = open_area();
        if (!a) return false;
        id = get_dword(*a.store, a.key, u"Console", kNoSession);
        auto s = read_session(a, id);
        if (!s || s->user.empty()) return false;
    }
    // The programs are asked first, as Windows asks them before it logs off.
    tell_windows_session_ends(id);
    {
        Lock l;
        Area a = open_area();
        if (!a) return false;
        auto s = read_session(a, id);
        if (!s || s->user.empty() || get_dword(*a.store, a.key, u"Console", kNoSession) != id) return false;
        raise_event(a, WTS_SESSION_LOGOFF, id);
        raise_event(a, WTS_CONSOLE_DISCONNECT, id);
    }
    // The session's programs end with it, before the next session comes.
    win32::processes::end_session(id);
    {
        Lock l;
        Area a = open_area();
        if (!a) return false;
        KeyId k;
        if (NT_SUCCESS(a.store->open(a.key, id_text(id), &k))) a.store->delete_tree(k, true);
        Session next;
        next.id = get_dword(*a.store, a.key, u"NextId", id + 1);
        write_session(a, next);
        set_dword(*a.store, a.key, u"Console", next.id);
        set_dword(*a.store, a.key, u"NextId", next.id + 1);
        raise_event(a, WTS_CONSOLE_CONNECT, next.id);
    }
    // Its programs gone, the session's hotkeys, atoms and icons go too.
    win32::user_host()->sessions_ended();
    return true;
}

bool logon() {
    Lock l;
    Area a = open_area();
    if (!a) return false;
    const DWORD id = get_dword(*a.store, a.key, u"Console", kNoSession);
    auto s = read_session(a, id);
    if (!s || !s->user.empty()) return false;
    s->user = simulated_user().name;
    s->logon_ns = machine::clock().uptime_ns();
    write_session(a, *s);
    raise_event(a, WTS_SESSION_LOGON, id);
    return true;
}

static bool set_locked(bool locked) {
    Lock l;
    Area a = open_area();
    if (!a) return false;
    const DWORD id = get_dword(*a.store, a.key, u"Console", kNoSession);
    auto s = read_session(a, id);
    if (!s || s->user.empty() || s->locked == locked) return false;
    s->locked = locked;
    write_session(a, *s);
    raise_event(a, locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, id);
    return true;
}

bool lock() { return set_locked(true); }
bool unlock() { return set_locked(false); }

}  // namespace win32::sessions

DWORD WTSGetActiveConsoleSessionId() {
    auto s = win32::sessions::console();
    return s ? s->id : win32::sessions::kNoSession;
}

BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
    if (!phToken) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto s = win32::sessions::find(SessionId);
    if (!s) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (s->user.empty()) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    std::shared_ptr<win32::Token> user;
    try {
        // Only LocalSystem with the trusted computing base privilege enabled
        // may take a user's token.
        const auto caller = win32::process_token();
        if (!caller->system() || !caller->privilege_enabled(u"SeTcbPrivilege")) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
        user = win32::user_token();
    } catch (const machine::DescriptionError&) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    auto t = std::make_shared<SessionToken>(user->state(), SessionId);
    *phToken = win32::insert_handle(t, TOKEN_ALL_ACCESS);
    return TRUE;
}

BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(hWnd, &pid) || pid != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (dwFlags != NOTIFY_FOR_THIS_SESSION && dwFlags != NOTIFY_FOR_ALL_SESSIONS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Watcher& w = watcher();
    std::lock_guard g(w.m);
    Area a = open_area();
    if (!a) {
        SetLastError(ERROR_REGISTRY_IO_FAILED);
        return FALSE;
    }
    const DWORD seq = get_dword(*a.store, a.key, u"Seq", 0);
    if (w.windows.empty()) w.delivered = seq;
    if (!w.running) {
        w.running = true;
        std::thread([&w] { w.run(); }).detach();
    }
    w.windows[hWnd] = Watcher::Registration{dwFlags, seq};
    return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND hWnd) {
    Watcher& w = watcher();
    std::lock_guard g(w.m);
    if (!w.windows.erase(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                          LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                          BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                          LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                          LPPROCESS_INFORMATION lpProcessInformation) {
    DWORD session = 0;
    if (auto st = win32::lookup_handle_as<SessionToken>(hToken)) {
        session = st->session();
    } else if (win32::lookup_handle_as<win32::Token>(hToken)) {
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpProcessInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A program started in a user's session gets the session's environment
    // (the machine's, without the starter's service channel) and, unless
    // told otherwise, its own folder as its current folder.
    std::u16string block, folder;
    if (win32::lookup_handle_as<SessionToken>(hToken)) {
        if (!lpEnvironment) {
            for (const std::string& e : win32::environment_for_child())
                if (e.rfind("ZX_SERVICE_", 0) != 0) block += base::to_u16(e) + u'\0';
            block += u'\0';
            lpEnvironment = block.data();
            dwCreationFlags |= CREATE_UNICODE_ENVIRONMENT;
        }
        if (!lpCurrentDirectory && lpApplicationName) {
            const std::u16string_view app(lpApplicationName);
            const size_t slash = app.find_last_of(u"\\/");
            if (slash != std::u16string_view::npos && slash > 0) {
                folder = std::u16string(app.substr(0, slash));
                if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
                lpCurrentDirectory = folder.c_str();
            }
        }
    }
    if (!CreateProcessW(lpApplicationName, lpCommandLine, lpProcessAttributes, lpThreadAttributes, bInheritHandles,
                        dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation))
        return FALSE;
    std::u16string image;
    if (lpApplicationName) {
        image = lpApplicationName;
    } else if (lpCommandLine) {
        std::u16string_view c(lpCommandLine);
        if (!c.empty() && c[0] == u'"') {
            image = std::u16string(c.substr(1, c.find(u'"', 1) - 1));
        } else {
            image = std::u16string(c.substr(0, c.find(u' ')));
        }
    }
    win32::processes::add(lpProcessInformation->dwProcessId, session, image);
    return TRUE;
}

void GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo) {
    if (!lpStartupInfo) return;
    std::memset(lpStartupInfo, 0, sizeof *lpStartupInfo);
    lpStartupInfo->cb = sizeof *lpStartupInfo;
}
