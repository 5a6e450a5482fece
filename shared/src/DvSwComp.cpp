/*
 * Finds the driver registry key of a present device by its matching ID and reads settings from it.
 * Init has to succeed first: it walks the devices of one setup class and keeps the matching key
 * open in hRegKey, which the other methods share. Without an open key, reads give empty text or 0
 * and writes do nothing.
 */
#include "shared/DvSwComp.h"

#include <vector>

#include "base/text.h"
#include "base/winerror.h"
#include "shared/Tools.h"
#include "win32/devinst.h"
#include "win32/handle.h"

const GUID TDvSwCompCfg::ClassGuid = {0x5c4c3332, 0x344d, 0x483c, {0x87, 0x39, 0x25, 0x9e, 0x93, 0x4c, 0x9c, 0xc8}};

namespace {

// A string value of k; empty when missing; another type raises.
std::wstring read_string(HKEY k, const std::wstring& name) {
    const std::u16string n = base::to_u16(name);
    DWORD type = 0, size = 0;
    // The first call asks only for type and size, the second fetches the data.
    LSTATUS r = RegQueryValueExW(k, n.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_FILE_NOT_FOUND) return {};
    if (r != ERROR_SUCCESS) throw ESystem(L"Failed to get data for '" + name + L"'", static_cast<DWORD>(r));
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw Exception(L"Invalid data type for '" + name + L"'");
    // size counts bytes, so half of it is the number of UTF-16 units; the extra unit leaves room
    // for an odd byte count.
    std::u16string s(size / 2 + 1, u'\0');
    r = RegQueryValueExW(k, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size);
    if (r != ERROR_SUCCESS) throw ESystem(L"Failed to get data for '" + name + L"'", static_cast<DWORD>(r));
    // The registry may hold the text with or without a terminator. AB stored with one takes 6
    // bytes, is cut to 3 units and then loses the trailing zero.
    s.resize(size / 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return base::to_wide(s);
}

}  // namespace

TDvSwCompCfg::~TDvSwCompCfg() { Destroy(); }

bool TDvSwCompCfg::Init(const std::wstring& ComponentID, REGSAM Acc) {
    // Closes the key of an earlier Init, so the object can be used again for another component.
    Destroy();
    if (!OpenDevRegKey(ComponentID, Acc)) return false;
    sManagerApp = ReadString(L"ManagerApp");
    return true;
}

void TDvSwCompCfg::Destroy() {
    if (hRegKey) RegCloseKey(hRegKey);
    // Clearing the handle lets Destroy run again, as it does from Init and the destructor, without
    // closing the key twice.
    hRegKey = nullptr;
    sManagerApp.clear();
}

bool TDvSwCompCfg::OpenDevRegKey(const std::wstring& ComponentID, REGSAM Acc) {
    HDEVINFO set = SetupDiGetClassDevsW(&ClassGuid, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) throw ESystem(L"TDvSwCompCfg.OpenDevRegKey: SetupDiGetClassDevs failed");
    // Frees the device list on each way out, exceptions included.
    struct SetGuard {
        HDEVINFO s;
        ~SetGuard() { SetupDiDestroyDeviceInfoList(s); }
    } guard{set};
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    DWORD i = 0;
    for (; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, Acc);
        // A device whose driver key cannot be opened is skipped: a later one may match.
        if (k == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
        try {
            // The comparison is exact, including case. On a match hRegKey takes over the handle,
            // which is why only the other paths close it.
            if (read_string(k, L"MatchingDeviceId") == ComponentID) {
                hRegKey = k;
                return true;
            }
        } catch (...) {
            RegCloseKey(k);
            throw;
        }
        RegCloseKey(k);
    }
    // Enumeration also stops on errors; only this code means that the list was read to its end
    // without a match.
    if (GetLastError() != ERROR_NO_MORE_ITEMS) throw ESystem(L"TDvSwCompCfg.OpenDevRegKey: SetupDiOpenDevRegKey FAILED.");
    return false;
}

std::wstring TDvSwCompCfg::ReadString(const std::wstring& Name) const {
    return hRegKey ? read_string(hRegKey, Name) : std::wstring();
}

// A missing value reads as 0, the same as a stored 0.
DWORD TDvSwCompCfg::State() const {
    if (!hRegKey) return 0;
    DWORD type = 0, v = 0, size = sizeof v;
    const LSTATUS r = RegQueryValueExW(hRegKey, u"State", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (r == ERROR_FILE_NOT_FOUND) return 0;
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v) throw Exception(L"Invalid data type for 'State'");
    return v;
}

// The key needs write access, which depends on the Acc given to Init.
void TDvSwCompCfg::SetState(DWORD Value) {
    if (!hRegKey) return;
    const LSTATUS r =
        RegSetValueExW(hRegKey, u"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&Value), sizeof Value);
    if (r != ERROR_SUCCESS) throw ESystem(L"Failed to set data for 'State'", static_cast<DWORD>(r));
}

std::wstring TDvSwCompCfg::FwFileName(const std::wstring& PID) const { return ReadString(L"FW_" + PID); }

// Takes the folder from the first value whose name contains FW_; later ones are not tried, even if
// that path has no folder.
std::wstring TDvSwCompCfg::FwFilePath() const {
    if (!hRegKey) return {};
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
        DWORD n = 16384;
        if (RegEnumValueW(hRegKey, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return {};
        const std::wstring w = base::to_wide(std::u16string_view(name, n));
        if (w.find(L"FW_") == std::wstring::npos) continue;
        const std::wstring path = read_string(hRegKey, w);
        const auto slash = path.find_last_of(L"\\:");
        return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    }
}

std::wstring TDvSwCompCfg::DocFileName(const std::wstring& DocID) const { return ReadString(DocID); }
