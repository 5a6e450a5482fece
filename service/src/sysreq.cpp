#include "service/sysreq.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <windows.h>
#include "shared/Exception.h"

const TQuotaPatch QuotaPatches[2] = {
    {L"Patch GDI Ressources", L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", L"GDIProcessHandleQuota",
     20000, L"GdiResPatched"},
    {L"Patch User Handle Ressources", L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
     L"UserProcessHandleQuota", 18000, L"HdlResPatched"},
};

namespace {

std::atomic<TLogProc> g_sink{svcDiscardLog};

void log(const std::wstring& t) { g_sink.load()(t); }

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// Creates the marker; false when it could not be made.
bool SignalPatched(HKEY Key, const TQuotaPatch& Rec) {
    const std::u16string marker = base::to_u16(std::wstring_view(Rec.MarkerKey));
    HKEY k;
    DWORD disp = 0;
    if (RegCreateKeyExW(Key, marker.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disp) !=
        ERROR_SUCCESS)
        return false;
    log(svcFormat(L"%ls: Signal \"%ls\" done. Ok.", L"SYSREQ", Rec.Name));
    RegCloseKey(k);
    return true;
}

}  // namespace

bool CheckHandleQuota(const TQuotaPatch& Rec) {
    const std::u16string path = base::to_u16(std::wstring_view(Rec.KeyPath));
    const std::u16string value = base::to_u16(std::wstring_view(Rec.ValueName));
    Key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key.h) != ERROR_SUCCESS) {
        key.h = nullptr;
        throw Exception(svcFormat(L"%ls: ERROR opening \"%ls\".", L"SYSREQ", Rec.KeyPath));
    }
    {
        HKEY marker;
        const std::u16string m = base::to_u16(std::wstring_view(Rec.MarkerKey));
        if (RegOpenKeyExW(key.h, m.c_str(), 0, KEY_READ, &marker) == ERROR_SUCCESS) {
            RegCloseKey(marker);
            log(svcFormat(L"%ls: \"%ls\" - Registry already patched.", L"SYSREQ", Rec.Name));
            return false;
        }
    }
    // The value as it is (nothing when missing), kept to be put back.
    std::optional<std::vector<BYTE>> old;
    DWORD old_type = 0;
    DWORD current = 0;
    {
        DWORD size = 0;
        LSTATUS r = RegQueryValueExW(key.h, value.c_str(), nullptr, &old_type, nullptr, &size);
        if (r == ERROR_SUCCESS) {
            std::vector<BYTE> data(size);
            r = RegQueryValueExW(key.h, value.c_str(), nullptr, &old_type, data.data(), &size);
            if (r != ERROR_SUCCESS || old_type != REG_DWORD || size != sizeof(DWORD))
                throw Exception(svcFormat(L"%ls: ERROR reading \"%ls\".", L"SYSREQ", Rec.KeyPath));
            std::memcpy(&current, data.data(), sizeof current);
            old = std::move(data);
        } else if (r != ERROR_FILE_NOT_FOUND) {
            throw Exception(svcFormat(L"%ls: ERROR reading \"%ls\".", L"SYSREQ", Rec.KeyPath));
        }
    }
    if (current >= Rec.MinValue) return true;
    const DWORD min = Rec.MinValue;
    bool ok = RegSetValueExW(key.h, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&min), sizeof min) ==
              ERROR_SUCCESS;
    if (ok && !SignalPatched(key.h, Rec)) {
        // No raise without its marker: put the value back as it was.
        if (old)
            RegSetValueExW(key.h, value.c_str(), 0, old_type, old->data(), static_cast<DWORD>(old->size()));
        else
            RegDeleteValueW(key.h, value.c_str());
        log(svcFormat(L"%ls: Signal \"%ls\" done FAILED.", L"SYSREQ", Rec.Name));
        ok = false;
    }
    if (!ok) throw Exception(svcFormat(L"%ls: ERROR writing \"%ls\".", L"SYSREQ", Rec.KeyPath));
    return false;
}

bool CheckSysResources(TLogProc Sink) {
    if (Sink) g_sink.store(Sink);
    const bool gdi = CheckHandleQuota(QuotaPatches[0]);
    const bool user = CheckHandleQuota(QuotaPatches[1]);
    return gdi && user;
}
