// TDvSwCompCfg (unit dvswcomp): the driver key of the card line's software
// component device and its values: "ManagerApp" (the control panel's path),
// "State" (the service's start-up outcome), "FW_<pid>" (firmware files) and
// document paths.
//
//   TDvSwCompCfg cfg;
//   if (cfg.Init(DVSWCOMP_COMPONENT_ID, KEY_READ)) ... cfg.ManagerApp() ...
//
// Init finds the present device of the class whose "MatchingDeviceId" is
// the component id (exact); a device whose driver key cannot be opened is
// skipped. Errors of the device set raise ESystem; a missing device is no
// error: every read gives its empty default and State reads 0.
#pragma once

#include <string>

#include "base/types.h"
#include "win32/registry.h"

inline constexpr wchar_t DVSWCOMP_COMPONENT_ID[] = L"SWC\\VEN_1591&GUID_{F54E9431-5371-4679-B641-549827230AB3}";

class TDvSwCompCfg {
public:
    // {5c4c3332-344d-483c-8739-259e934c9cc8}
    static const GUID ClassGuid;

    TDvSwCompCfg() = default;
    ~TDvSwCompCfg();
    TDvSwCompCfg(const TDvSwCompCfg&) = delete;
    TDvSwCompCfg& operator=(const TDvSwCompCfg&) = delete;

    // Opens the key with access Acc and reads "ManagerApp"; false when no
    // such device exists (a key already open is closed first).
    bool Init(const std::wstring& ComponentID, REGSAM Acc);
    void Destroy();

    const std::wstring& ManagerApp() const { return sManagerApp; }
    // 0 when the key is not open or holds no "State"; a "State" of another
    // type raises Exception.
    DWORD State() const;
    // Writes the DWORD when the key is open; a failed write raises Exception.
    void SetState(DWORD Value);
    std::wstring FwFileName(const std::wstring& PID) const;
    // The folder (with its trailing "\") of the first value whose name
    // contains "FW_"; empty when there is none.
    std::wstring FwFilePath() const;
    std::wstring DocFileName(const std::wstring& DocID) const;
    bool Log(const std::wstring&) { return false; }

    bool IsOpen() const { return hRegKey != nullptr; }

private:
    bool OpenDevRegKey(const std::wstring& ComponentID, REGSAM Acc);
    // A string value; empty when missing; a value of another type raises Exception.
    std::wstring ReadString(const std::wstring& Name) const;

    HKEY hRegKey = nullptr;  // INVALID_HANDLE_VALUE in the original: nullptr here means closed
    std::wstring sManagerApp;
};
