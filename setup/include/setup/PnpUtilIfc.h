// PnpUtilIfc: pnputil run through the hidden command interpreter, its exit
// code turned into a result or an exception, and its device enumeration
// with drivers parsed into device instances with their matching driver
// packages.
//
//   TStringListLog log;
//   auto media = EnumDevices(kMediaClassGuid, &log);     // connected and disconnected
//   FilterByIds(media, BaseInf->ProductIds());
//   auto drivers = CollectDrivers(media);                  // each package once
//   TPnpUtil pnp(&log);
//   pnp.Exec(L"/remove-device " + QuoteArg(id) + L" /subtree");
//
// The log may be nullptr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "shared/DvRtti.h"
#include "setup/TextNav.h"
#include "setup/cmd.h"
#include "setup/log.h"

// The Windows version code (GetWinVersion), taken at the unit's first use
// (-1 until then); 0 when the query fails. Windows 11 (17 and above)
// prints one more line in each driver block.
extern int PnpWinVersion;

class TInstanceData;

// The stored properties of the three classes (read by the detail view's
// trees) are declared once, in PnpUtilIfc.cpp: TInstanceData's InstanceID,
// Description, Connected, TDriverData's DeviceId, then the base's
// SetupClassID, SetupClassName, Manufacturer, OemInf, DriverName, Products,
// Version. The owned driver list and the owning instance are not stored.
class TGenericDrvData : public dvrtti::TObject {
    DVRTTI_CLASS(TGenericDrvData)
    ~TGenericDrvData() override = default;

    const std::wstring& SetupClassID() const { return fSetupClassID; }
    // "Media", "Extension", "Software Component" or empty.
    std::wstring SetupClassName() const;
    const std::wstring& Manufacturer() const { return fManufacturer; }
    const std::wstring& OemInf() const { return FOemInf; }
    // The installed package's INF name and version, else OemInf; loaded
    // from the INF on every read.
    std::wstring DriverName() const;
    // The INF's product names; empty when it cannot be loaded.
    std::wstring Products() const;
    const std::wstring& Version() const { return fVersion; }

protected:
    std::wstring fManufacturer;
    std::wstring fSetupClassID;
    std::wstring fVersion;
    std::wstring FOemInf;
};

class TDriverData : public TGenericDrvData {
    DVRTTI_CLASS(TDriverData)
    // Parses one driver block; the cursor stands on its first line and ends
    // on the empty line that closes it.
    TDriverData(TInstanceData* Instance, TTextNavigator& PnpOut);
    // A copy of another driver (not of its block).
    explicit TDriverData(const TDriverData& DrvData);

    TInstanceData* Instance() const { return fInstance; }
    const std::wstring& DeviceId() const { return fDeviceId; }

private:
    TInstanceData* fInstance;
    std::wstring fDeviceId;
};

using TDriverList = std::vector<std::unique_ptr<TDriverData>>;

class TInstanceData : public TGenericDrvData {
    DVRTTI_CLASS(TInstanceData)
    // Parses one device block; the cursor stands on its first line and ends
    // on the next block's first line or on the last line. A block that does
    // not have the structure raises "ERROR: Output of "pnputil.exe" is not
    // interpretable.".
    explicit TInstanceData(TTextNavigator& PnpOut);
    TInstanceData(const TInstanceData&) = delete;
    TInstanceData& operator=(const TInstanceData&) = delete;

    const std::wstring& InstanceID() const { return fInstanceID; }
    const std::wstring& Description() const { return fDescription; }
    bool Connected() const { return fConnected; }
    void SetConnected(bool Value) { fConnected = Value; }
    const TDriverList& Drivers() const { return fDrivers; }

private:
    void Parse(TTextNavigator& PnpOut);

    std::wstring fInstanceID;
    std::wstring fDescription;
    TDriverList fDrivers;
    bool fConnected = false;
};

using TInstanceList = std::vector<std::unique_ptr<TInstanceData>>;

class TPnpUtil {
public:
    // Starts a hidden interpreter and sets its code page to 1250; raises
    // "Create Command Interface FAILED." when the interpreter does not start.
    explicit TPnpUtil(TLog* Log);
    ~TPnpUtil();
    TPnpUtil(const TPnpUtil&) = delete;
    TPnpUtil& operator=(const TPnpUtil&) = delete;

    // Runs "pnputil " + Params; 0 or 3010 (a restart is needed). Other
    // codes raise ESystem "ERROR %d from PnpUtil. " with the system's text
    // for the code; an unreadable code raises "ERROR. Invalid return code
    // from PnpUtil.".
    int Exec(const std::wstring& Params);

    rtl::TStringList& StdOut() { return fPnpOut; }
    rtl::TStringList& ErrOut() { return fErrOut; }

private:
    TLog* Log;
    std::unique_ptr<TCmd> Cmd;
    rtl::TStringList fPnpOut, fErrOut, fErrChk;
};

// The device instances of a setup class, connected ones first (the caller
// owns them).
TInstanceList EnumDevices(const std::wstring& ClassGuid, TLog* Log);
// Appends the device blocks that follow the header of pnputil's output;
// an output that lists no device adds none.
void ParseInstances(TTextNavigator& PnpOut, TInstanceList& List);
// Keeps the instances whose upper-cased id contains one of the ids (upper-
// cased in place); an empty id matches nothing.
void FilterByIds(TInstanceList& List, rtl::TStringList& Ids);
void FilterById(TInstanceList& List, const std::wstring& Id);
// Copies of the drivers of every instance, each package (OemInf) once.
TDriverList CollectDrivers(const TInstanceList& List);

// An instance id or path as one command-line argument: in double quotes,
// inner quotes doubled. Refuses (Exception) text that no id or path holds:
// control characters, or nothing at all.
std::wstring QuoteArg(const std::wstring& Arg);
