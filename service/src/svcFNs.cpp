#include "service/svcFNs.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <mutex>

#include <windows.h>
#include "shared/DvSwComp.h"
#include "shared/Exception.h"
#include "service/svcGLOB.h"

namespace {

constexpr uint32_t code(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kSupported[] = {code("4980"), code("4981"), code("4982"), code("4780"),
                                   code("4782"), code("8320"), code("8110")};

std::mutex g_cards_lock;
std::unique_ptr<std::vector<DCIF_HCARD>> g_cards;   // g_cards_lock
std::mutex g_start_lock;                            // one start at a time
bool g_deferring = false;                           // g_start_lock
std::vector<std::pair<std::wstring, DWORD>> g_deferred;  // g_start_lock

// A handle as Windows' %p prints it: the pointer's sixteen hex digits,
// upper case, no prefix (the C library here would add "0x").
std::wstring pointer_text(const void* p) {
    return svcFormat(L"%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

std::wstring card_name(const DCIF_CARD_INFO& info) {
    const char* end = std::find(info.Name, info.Name + sizeof info.Name, '\0');
    std::wstring w;
    for (const char* p = info.Name; p < end; ++p) w += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return w;
}

std::wstring file_part(const std::wstring& path) {
    const auto p = path.find_last_of(L"\\/:");
    return p == std::wstring::npos ? path : path.substr(p + 1);
}

std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return s;
}

std::wstring upper_trimmed(std::wstring s) {
    s = upper(std::move(s));
    const auto b = s.find_first_not_of(L' ');
    if (b == std::wstring::npos) return {};
    return s.substr(b, s.find_last_not_of(L' ') - b + 1);
}

}  // namespace

bool IsSupportedCard(uint32_t ProductCode) {
    for (uint32_t c : kSupported)
        if (c == ProductCode) return true;
    return false;
}

int SupportedCardCount() {
    std::lock_guard g(g_cards_lock);
    return g_cards ? static_cast<int>(g_cards->size()) : 0;
}

bool ConnectDvCoreIf() {
    {
        std::lock_guard g(g_cards_lock);
        g_cards = std::make_unique<std::vector<DCIF_HCARD>>();
    }
    IDvCoreIf& c = svcCoreIf();
    DWORD version;
    int r = c.dcif_Init(&version);
    svcLog(L"ConnectDvCoreIf: dcif_Init returned %ls", c.ResultText(r).c_str());
    if (r != DCIF_OK) return false;
    r = c.dcif_RegisterCallback(DvCoreIfCallback, nullptr, 0);
    svcLog(L"ConnectDvCoreIf: dcif_RegisterCallback returned %ls", c.ResultText(r).c_str());
    return r == DCIF_OK;
}

void DisconnectDvCoreIf() {
    svcLog(L"DisconnectDvCoreIf.");
    IDvCoreIf& c = svcCoreIf();
    c.dcif_UnregisterCallback(DvCoreIfCallback, nullptr);
    c.dcif_Done();
    std::lock_guard g(g_cards_lock);
    g_cards.reset();
}

namespace {

// Calls f with every present component key (opened for writing) whose
// "MatchingDeviceId" is the component id, in the class's device order.
template <class F>
void each_component_key(F&& f) {
    const GUID cls = TDvSwCompCfg::ClassGuid;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS);
        if (k == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || !k) continue;
        WCHAR id[260];
        DWORD size = sizeof id, type = 0;
        const std::u16string want = base::to_u16(std::wstring(DVSWCOMP_COMPONENT_ID));
        if (RegQueryValueExW(k, u"MatchingDeviceId", nullptr, &type, reinterpret_cast<BYTE*>(id), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ && size >= 2) {
            std::u16string have(id, size / 2);
            while (!have.empty() && have.back() == u'\0') have.pop_back();
            if (have == want) f(k);
        }
        RegCloseKey(k);
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

void CopyStateToComponents(DWORD State) {
    each_component_key([&](HKEY k) {
        RegSetValueExW(k, u"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&State), sizeof State);
    });
}

void RefreshComponentStates() {
    bool found = false;
    DWORD state = 0;
    each_component_key([&](HKEY k) {
        DWORD v = 0, size = sizeof v, type = 0;
        if (!found && RegQueryValueExW(k, u"State", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) ==
                          ERROR_SUCCESS &&
            type == REG_DWORD) {
            found = true;
            state = v;
        }
    });
    if (found) CopyStateToComponents(state);
}

void DvCoreIfCallback(void*, DCIF_HCARD Card, DWORD Event, const DCIF_CARD_INFO* Info) {
    DCIF_CARD_INFO info{};
    if (Info) info = *Info;
    const std::wstring name = card_name(info);
    const void* handle = Card;
    if (Event == dcifev_pnp_AddHw || Event == dcifev_pnp_HwAvailable) {
        svcLog(L"DvCoreIfCallback: %ls \"%ls\" == 0x%ls", DcifEventName(Event), name.c_str(),
               pointer_text(handle).c_str());
        if (!IsSupportedCard(info.ProductInfo.PID)) {
            svcLog(L"DvCoreIfCallback: Product \"%ls\" UNSUPPORTED.", name.c_str());
            return;
        }
        int count;
        {
            std::lock_guard g(g_cards_lock);
            if (!g_cards) return;  // not connected (any more)
            if (std::find(g_cards->begin(), g_cards->end(), Card) == g_cards->end()) g_cards->push_back(Card);
            count = static_cast<int>(g_cards->size());
        }
        svcLog(L"DvCoreIfCallback: Product \"%ls\" supported. %d supported cards now. Starting App.", name.c_str(),
               count);
        RefreshComponentStates();
        StartUserProcess(svcManagerApp(), WTSGetActiveConsoleSessionId());
    } else if (Event == dcifev_pnp_RemoveHw || Event == dcifev_pnp_HwUnAvailable) {
        int count = 0;
        {
            std::lock_guard g(g_cards_lock);
            if (g_cards) {
                auto it = std::find(g_cards->begin(), g_cards->end(), Card);
                if (it != g_cards->end()) g_cards->erase(it);
                count = static_cast<int>(g_cards->size());
            }
        }
        svcLog(L"DvCoreIfCallback: %ls 0x%ls. %d supported cards now.", DcifEventName(Event),
               pointer_text(handle).c_str(), count);
    } else if (Event <= 8) {
        svcLog(L"DvCoreIfCallback: %ls ... ", DcifEventName(Event));
    } else {
        svcLog(L"DvCoreIfCallback: UNKNOWN Event");
    }
}

void DeferUserStarts() {
    std::lock_guard start(g_start_lock);
    g_deferring = true;
}

static void start_now(const std::wstring& FileName, DWORD Session);

void ReleaseUserStarts() {
    std::lock_guard start(g_start_lock);
    g_deferring = false;
    const auto pending = std::move(g_deferred);
    g_deferred.clear();
    for (const auto& [file, session] : pending) start_now(file, session);
}

void StartUserProcess(const std::wstring& FileName, DWORD Session) {
    std::lock_guard start(g_start_lock);
    if (g_deferring) {
        const std::pair<std::wstring, DWORD> p{FileName, Session};
        if (std::find(g_deferred.begin(), g_deferred.end(), p) == g_deferred.end()) g_deferred.push_back(p);
        return;
    }
    start_now(FileName, Session);
}

static void start_now(const std::wstring& FileName, DWORD Session) {
    HANDLE token = nullptr;
    PROCESS_INFORMATION pi{};
    bool started = false;
    try {
        svcLog(L"StartUserProcess in Session %d", static_cast<int>(Session));
        const BOOL have = WTSQueryUserToken(Session, &token);
        svcLog(L"StartUserProcess: WTSQueryUserToken returned %d", have ? 1 : 0);
        if (have) {
            if (FindProcess(FileName, static_cast<int>(Session)) != -1) {
                svcLog(L"StartUserProcess: Process \"%ls\" already exists. Do NOT start it.",
                       file_part(FileName).c_str());
            } else {
                STARTUPINFOW si;
                GetStartupInfoW(&si);
                const std::u16string app = base::to_u16(FileName);
                started = CreateProcessAsUserW(token, app.c_str(), nullptr, nullptr, nullptr, FALSE,
                                               CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi) != FALSE;
                svcLog(L"StartUserProcess: CreateProcessAsUser \"%ls\" WITHOUT environment. Return: %d",
                       FileName.c_str(), started ? 1 : 0);
            }
        }
    } catch (const Exception& e) {
        svcLog(L"StartUserProcess: WTSQueryUserToken FAILED. %ls.", e.Message().c_str());
    }
    if (token) CloseHandle(token);
    if (started) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

bool GetProcessImagePath(DWORD Id, std::wstring& Path) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, Id);
    if (!h) return false;
    bool ok = false;
    HMODULE module = nullptr;
    DWORD needed = 0;
    if (EnumProcessModules(h, &module, sizeof module, &needed)) {
        WCHAR buf[260];
        const DWORD n = GetModuleFileNameExW(h, module, buf, 260);
        if (n > 0) {
            Path = base::to_wide(std::u16string_view(buf, n));
            ok = true;
        }
    }
    CloseHandle(h);
    return ok;
}

void GetProcessList(std::vector<TProcInfoLite>& List, int Session) {
    std::vector<DWORD> ids(200);
    DWORD bytes = 0;
    for (;;) {
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return;
        if (bytes / sizeof(DWORD) < ids.size()) break;
        ids.resize(ids.size() + 200);
    }
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        DWORD s = 0;
        if (!ProcessIdToSessionId(id, &s)) continue;
        if (Session >= 0 && static_cast<DWORD>(Session) != s) continue;
        std::wstring path;
        if (!GetProcessImagePath(id, path)) continue;
        List.push_back({id, s, path});
    }
}

int FindProcess(const std::wstring& ExeName, int Session) {
    const std::wstring want = upper_trimmed(file_part(ExeName));
    std::vector<TProcInfoLite> list;
    GetProcessList(list, Session);
    for (const TProcInfoLite& p : list)
        if (upper(file_part(p.Name)) == want) return static_cast<int>(p.Session);
    return -1;
}
