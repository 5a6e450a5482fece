#include "win32/security.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "base/winerror.h"
#include "machine/description.h"
#include "win32/testing.h"

namespace win32 {
namespace {

struct PrivilegeDef {
    const char16_t* name;
    DWORD luid;
};

constexpr PrivilegeDef kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},
    {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};

// The sets of an interactive user's token, as Windows gives them.
constexpr const char16_t* kStandardSet[] = {u"SeShutdownPrivilege", u"SeChangeNotifyPrivilege",
                                            u"SeUndockPrivilege", u"SeIncreaseWorkingSetPrivilege",
                                            u"SeTimeZonePrivilege"};
constexpr const char16_t* kElevatedExtra[] = {
    u"SeIncreaseQuotaPrivilege",        u"SeSecurityPrivilege",          u"SeTakeOwnershipPrivilege",
    u"SeLoadDriverPrivilege",           u"SeSystemProfilePrivilege",     u"SeSystemtimePrivilege",
    u"SeProfileSingleProcessPrivilege", u"SeIncreaseBasePriorityPrivilege", u"SeCreatePagefilePrivilege",
    u"SeBackupPrivilege",               u"SeRestorePrivilege",           u"SeDebugPrivilege",
    u"SeSystemEnvironmentPrivilege",    u"SeRemoteShutdownPrivilege",    u"SeManageVolumePrivilege",
    u"SeImpersonatePrivilege",          u"SeCreateGlobalPrivilege",      u"SeCreateSymbolicLinkPrivilege",
    u"SeDelegateSessionUserImpersonatePrivilege"};
constexpr const char16_t* kEnabledByDefault[] = {u"SeChangeNotifyPrivilege", u"SeImpersonatePrivilege",
                                                 u"SeCreateGlobalPrivilege"};

// The LocalSystem account's token: its privileges and which start enabled.
struct SystemPrivilege {
    const char16_t* name;
    bool enabled;
};
constexpr SystemPrivilege kSystemSet[] = {
    {u"SeAssignPrimaryTokenPrivilege", false},
    {u"SeLockMemoryPrivilege", true},
    {u"SeIncreaseQuotaPrivilege", false},
    {u"SeTcbPrivilege", true},
    {u"SeSecurityPrivilege", false},
    {u"SeTakeOwnershipPrivilege", false},
    {u"SeLoadDriverPrivilege", false},
    {u"SeSystemProfilePrivilege", true},
    {u"SeSystemtimePrivilege", false},
    {u"SeProfileSingleProcessPrivilege", true},
    {u"SeIncreaseBasePriorityPrivilege", true},
    {u"SeCreatePagefilePrivilege", true},
    {u"SeCreatePermanentPrivilege", true},
    {u"SeBackupPrivilege", false},
    {u"SeRestorePrivilege", false},
    {u"SeShutdownPrivilege", false},
    {u"SeDebugPrivilege", true},
    {u"SeAuditPrivilege", true},
    {u"SeSystemEnvironmentPrivilege", false},
    {u"SeChangeNotifyPrivilege", true},
    {u"SeUndockPrivilege", false},
    {u"SeManageVolumePrivilege", false},
    {u"SeImpersonatePrivilege", true},
    {u"SeCreateGlobalPrivilege", true},
    {u"SeIncreaseWorkingSetPrivilege", true},
    {u"SeTimeZonePrivilege", true},
    {u"SeCreateSymbolicLinkPrivilege", true},
    {u"SeDelegateSessionUserImpersonatePrivilege", true},
};

const PrivilegeDef* find_privilege(std::u16string_view name) {
    for (const PrivilegeDef& p : kPrivileges)
        if (base::iequals(p.name, name)) return &p;
    return nullptr;
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::u16string privilege_name(std::u16string_view name) {
    const PrivilegeDef* p = find_privilege(name);
    return p ? std::u16string(p->name) : std::u16string();
}

bool privilege_luid(std::u16string_view name, LUID* luid) {
    const PrivilegeDef* p = find_privilege(name);
    if (!p) return false;
    *luid = LUID{p->luid, 0};
    return true;
}

SimulatedUser simulated_user() {
    SimulatedUser u;
    const machine::Description& d = machine::description();
    const std::string& src = d.document.source();
    auto sections = d.document.sections("user");
    bool have_list = false;
    if (!sections.empty()) {
        const machine::IniSection& s = *sections.back();
        if (sections.size() > 1) throw machine::DescriptionError(src, s.line, "section [user] repeated");
        for (const machine::IniEntry& e : s.entries) {
            std::string k = e.key;
            std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
            if (k != "name" && k != "elevated" && k != "privileges")
                throw machine::DescriptionError(src, e.line, "unknown key '" + e.key + "' in [user]");
        }
        if (const machine::IniEntry* e = s.find("name", src)) {
            if (e->value.empty()) throw machine::DescriptionError(src, e->line, "empty user name");
            u.name = base::to_u16(e->value);
        }
        if (const machine::IniEntry* e = s.find("elevated", src)) {
            if (e->value != "0" && e->value != "1")
                throw machine::DescriptionError(src, e->line, "elevated must be 0 or 1");
            u.elevated = e->value == "1";
        }
        if (const machine::IniEntry* e = s.find("privileges", src)) {
            have_list = true;
            size_t i = 0;
            while (i <= e->value.size()) {
                size_t j = e->value.find(',', i);
                if (j == std::string::npos) j = e->value.size();
                const std::string n = trim(e->value.substr(i, j - i));
                if (!n.empty()) {
                    const PrivilegeDef* p = find_privilege(base::to_u16(n));
                    if (!p) throw machine::DescriptionError(src, e->line, "unknown privilege '" + n + "'");
                    u.privileges.emplace_back(p->name);
                }
                i = j + 1;
            }
        }
    }
    if (!have_list) {
        for (const char16_t* n : kStandardSet) u.privileges.emplace_back(n);
        if (u.elevated)
            for (const char16_t* n : kElevatedExtra) u.privileges.emplace_back(n);
    }
    return u;
}

struct Token::State {
    mutable std::mutex lock;
    std::vector<Privilege> privileges;
    bool elevated = false;
    bool system = false;  // the LocalSystem account's
};

std::vector<Token::Privilege> Token::privileges() const {
    std::lock_guard g(state_->lock);
    return state_->privileges;
}

bool Token::privilege_enabled(std::u16string_view name) const {
    const PrivilegeDef* def = find_privilege(name);
    if (!def) return false;
    std::lock_guard g(state_->lock);
    for (const Privilege& p : state_->privileges)
        if (p.luid.LowPart == def->luid && p.luid.HighPart == 0) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

bool Token::elevated() const {
    std::lock_guard g(state_->lock);
    return state_->elevated;
}

bool Token::system() const {
    std::lock_guard g(state_->lock);
    return state_->system;
}

namespace {

std::mutex g_token_lock;
std::shared_ptr<Token> g_token;
bool g_run_as_system = false;  // set by testing::run_as_system() until the next reset

Token::Privilege make_privilege(std::u16string_view name, bool enabled) {
    const PrivilegeDef* p = find_privilege(name);
    return {LUID{p->luid, 0}, enabled ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0};
}

std::shared_ptr<Token> make_system_token() {
    auto s = std::make_shared<Token::State>();
    s->elevated = true;
    s->system = true;
    for (const SystemPrivilege& p : kSystemSet) s->privileges.push_back(make_privilege(p.name, p.enabled));
    return std::make_shared<Token>(std::move(s));
}

// A process the service manager started holds the control channel it was
// handed: an open socket named by ZX_SERVICE_CONTROL_FD. Programs it starts
// in turn do not inherit the socket. Looked at as the process starts, before
// the number could name another socket.
bool channel_of_service_manager() {
    const char* text = std::getenv("ZX_SERVICE_CONTROL_FD");
    if (!text || !*text) return false;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if (*end || fd < 0 || fd > 0x7fffffff) return false;
    struct stat st {};
    return ::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode);
}
bool started_by_service_manager() {
    static const bool started = channel_of_service_manager();
    return started;
}
[[maybe_unused]] const bool g_looked_at_start = started_by_service_manager();

std::shared_ptr<Token> make_process_token() {
    return g_run_as_system || started_by_service_manager() ? make_system_token() : user_token();
}

}  // namespace

std::shared_ptr<Token> user_token() {
    const SimulatedUser u = simulated_user();
    auto s = std::make_shared<Token::State>();
    s->elevated = u.elevated;
    for (const std::u16string& n : u.privileges) {
        const bool on = std::any_of(std::begin(kEnabledByDefault), std::end(kEnabledByDefault),
                                    [&](const char16_t* d) { return n == d; });
        s->privileges.push_back(make_privilege(n, on));
    }
    return std::make_shared<Token>(std::move(s));
}

std::shared_ptr<Token> process_token() {
    std::lock_guard g(g_token_lock);
    if (!g_token) g_token = make_process_token();
    return g_token;
}

void reset_process_token() {
    std::lock_guard g(g_token_lock);
    g_run_as_system = false;
    g_token = make_process_token();
}

void testing::run_as_system() {
    std::lock_guard g(g_token_lock);
    g_run_as_system = true;
    g_token = make_system_token();
}

}  // namespace win32

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (ProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::shared_ptr<win32::Token> t;
    try {
        t = win32::process_token();
    } catch (const machine::DescriptionError&) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *TokenHandle = win32::insert_handle(std::make_shared<win32::Token>(t->state()), DesiredAccess);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    if (lpSystemName && *lpSystemName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!lpName || !lpLuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!win32::privilege_luid(lpName, lpLuid)) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, LPDWORD ReturnLength) {
    ACCESS_MASK granted = 0;
    auto token = win32::lookup_handle_as<win32::Token>(TokenHandle, &granted);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const ACCESS_MASK need = TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0);
    if (!(granted & GENERIC_ALL) && (granted & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!DisableAllPrivileges && !NewState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& st = *token->state();
    std::lock_guard g(st.lock);
    // The new attributes, worked out before anything changes.
    std::vector<win32::Token::Privilege> next = st.privileges;
    std::vector<win32::Token::Privilege> previous;
    bool missing = false;
    auto change = [&](win32::Token::Privilege& p, DWORD attributes) {
        if ((p.attributes & SE_PRIVILEGE_ENABLED) == (attributes & SE_PRIVILEGE_ENABLED)) return;
        previous.push_back(p);
        p.attributes = (p.attributes & ~SE_PRIVILEGE_ENABLED) | (attributes & SE_PRIVILEGE_ENABLED);
    };
    if (DisableAllPrivileges) {
        for (auto& p : next) change(p, 0);
    } else {
        // The array runs past its declared length of 1.
        const LUID_AND_ATTRIBUTES* wanted = NewState->Privileges;
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& want = wanted[i];
            auto it = std::find_if(next.begin(), next.end(), [&](const win32::Token::Privilege& p) {
                return p.luid.LowPart == want.Luid.LowPart && p.luid.HighPart == want.Luid.HighPart;
            });
            if (it == next.end()) {
                missing = true;
                continue;
            }
            if (want.Attributes & SE_PRIVILEGE_REMOVED) {
                previous.push_back(*it);
                next.erase(it);
            } else {
                change(*it, want.Attributes);
            }
        }
    }
    if (PreviousState) {
        const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                std::max<size_t>(previous.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength) *ReturnLength = needed;
        if (BufferLength < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
        LUID_AND_ATTRIBUTES* out = PreviousState->Privileges;
        for (size_t i = 0; i < previous.size(); ++i)
            out[i] = LUID_AND_ATTRIBUTES{previous[i].luid, previous[i].attributes};
    }
    st.privileges = std::move(next);
    SetLastError(missing ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}
