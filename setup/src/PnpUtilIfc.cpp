#include "setup/PnpUtilIfc.h"

#include <algorithm>

#include "setup/DrvInfo.h"
#include "shared/Tools.h"

using rtl::Format;
using rtl::TStringList;

int PnpWinVersion = -1;

namespace {

constexpr const wchar_t* kNotInterpretable = L"ERROR: Output of \"pnputil.exe\" is not interpretable.";

int WinVersion() {
    if (PnpWinVersion < 0) {
        int code = 0;
        if (!GetWinVersion(code)) code = 0;
        PnpWinVersion = code;
    }
    return PnpWinVersion;
}

bool IsPublished(const std::wstring& Inf) { return Inf.starts_with(L"oem") && Inf.ends_with(L".inf"); }

// LastElement, or empty when the line holds no delimiter.
std::wstring ElementOrEmpty(const TTextNavigator& Nav, const std::wstring& Delims) {
    try {
        return Nav.LastElement(Delims);
    } catch (const ENoMoreElements&) {
        return {};
    }
}

}  // namespace

// ---------------------------------------------------------------- stored properties

DVRTTI_DEFINE(TGenericDrvData, dvrtti::TObject) {
    c.Store();
    c.Prop(L"SetupClassID", &TGenericDrvData::SetupClassID, nullptr);
    c.Prop(L"SetupClassName", &TGenericDrvData::SetupClassName, nullptr);
    c.Prop(L"Manufacturer", &TGenericDrvData::Manufacturer, nullptr);
    c.Prop(L"OemInf", &TGenericDrvData::OemInf, nullptr);
    c.Prop(L"DriverName", &TGenericDrvData::DriverName, nullptr);
    c.Prop(L"Products", &TGenericDrvData::Products, nullptr);
    c.Prop(L"Version", &TGenericDrvData::Version, nullptr);
}

DVRTTI_DEFINE(TDriverData, TGenericDrvData) {
    c.Store();
    c.Prop(L"DeviceId", &TDriverData::DeviceId, nullptr);
}

DVRTTI_DEFINE(TInstanceData, TGenericDrvData) {
    c.Store();
    c.Prop(L"InstanceID", &TInstanceData::InstanceID, nullptr);
    c.Prop(L"Description", &TInstanceData::Description, nullptr);
    c.Prop(L"Connected", &TInstanceData::Connected, &TInstanceData::SetConnected);
}

// ---------------------------------------------------------------- TGenericDrvData

std::wstring TGenericDrvData::SetupClassName() const {
    if (fSetupClassID == L"{4d36e96c-e325-11ce-bfc1-08002be10318}") return L"Media";
    if (fSetupClassID == L"{e2f84ce7-8efa-411c-aa69-97454ca4cb57}") return L"Extension";
    if (fSetupClassID == L"{5c4c3332-344d-483c-8739-259e934c9cc8}") return L"Software Component";
    return L"";
}

std::wstring TGenericDrvData::DriverName() const {
    try {
        if (auto inf = LoadInf(FOemInf)) return inf->Name() + L", Version: " + fVersion;
    } catch (const std::exception&) {
    }
    return FOemInf;
}

std::wstring TGenericDrvData::Products() const {
    try {
        if (auto inf = LoadInf(FOemInf)) return inf->ProductNamesAsString();
    } catch (const std::exception&) {
    }
    return L"";
}

// ---------------------------------------------------------------- TDriverData

TDriverData::TDriverData(TInstanceData* Instance, TTextNavigator& PnpOut) : fInstance(Instance) {
    FOemInf = PnpOut.LastElement(L" ");
    PnpOut.Next();
    if (IsPublished(FOemInf)) PnpOut.Next();  // the original name
    fManufacturer = ElementOrEmpty(PnpOut, L":");
    PnpOut.NextEndsWithGUID();
    fSetupClassID = rtl::LowerCase(PnpOut.LastElement(L" "));
    PnpOut.Next();
    fVersion = PnpOut.LastElement(L":");
    PnpOut.Next();
    if (fSetupClassID == L"{e2f84ce7-8efa-411c-aa69-97454ca4cb57}") PnpOut.Next();  // the extension id
    if (WinVersion() >= 17) PnpOut.Next();
    fDeviceId = PnpOut.LastElement(L" ");
    PnpOut.NextEquals(L"");
}

TDriverData::TDriverData(const TDriverData& DrvData) : TGenericDrvData(), fInstance(DrvData.fInstance) {
    fVersion = DrvData.fVersion;
    FOemInf = DrvData.FOemInf;
    fSetupClassID = DrvData.fSetupClassID;
    fDeviceId = DrvData.fDeviceId;
    fManufacturer = DrvData.fManufacturer;
}

// ---------------------------------------------------------------- TInstanceData

TInstanceData::TInstanceData(TTextNavigator& PnpOut) {
    try {
        Parse(PnpOut);
    } catch (const Exception&) {
        throw Exception(kNotInterpretable);
    }
}

void TInstanceData::Parse(TTextNavigator& PnpOut) {
    fInstanceID = PnpOut.LastElement(L" ");
    PnpOut.Next();
    fDescription = ElementOrEmpty(PnpOut, L":");
    PnpOut.NextEndsWithGUID();
    fSetupClassID = PnpOut.LastElement(L" ");
    PnpOut.Next();
    fManufacturer = ElementOrEmpty(PnpOut, L":");
    PnpOut.Next();
    // The block's lines up to its empty line; a block that ends before its
    // driver lines (a device without a driver) has no drivers, and the next
    // device's block is never taken for them.
    auto EndOfBlock = [&] {
        if (PnpOut.MoreData(1)) PnpOut.Next();  // the next block's first line
    };
    if (!PnpOut.MoreData(1)) throw ENoMoreData();
    if (PnpOut.Next().empty()) {
        FOemInf.clear();
        EndOfBlock();
        return;
    }
    FOemInf = PnpOut.LastElement(L" ");
    for (;;) {
        const std::wstring& line = PnpOut.Next();
        if (line.starts_with(L" ")) break;
        if (line.empty()) {
            // No driver blocks: a line that names no INF named no package.
            if (!rtl::LowerCase(FOemInf).ends_with(L".inf")) FOemInf.clear();
            EndOfBlock();
            return;
        }
    }
    for (;;) {
        fDrivers.push_back(std::make_unique<TDriverData>(this, PnpOut));
        if (!PnpOut.MoreData(1)) break;
        if (!PnpOut.Next().starts_with(L" ")) break;
    }
    for (const auto& d : fDrivers)
        if (d->OemInf() == FOemInf) {
            fVersion = d->Version();
            break;
        }
}

// ---------------------------------------------------------------- TPnpUtil

TPnpUtil::TPnpUtil(TLog* Log) : Log(Log) {
    const int level = Log ? Log->Push(L"Create Command Interface ... ") : -1;
    try {
        Cmd = std::make_unique<TCmd>(Log);
        if (!(Cmd->State & TCmd::csInitialized)) throw Exception(L"Create Command Interface FAILED.");
        if (Log) Log->Pop(L"Ok.");
        if (Log) Log->Push(L"Exec CodePage Command  ... ");
        const bool ok = Cmd->Exec(L"chcp 1250", &fPnpOut, &fErrOut);
        if (Log) Log->Pop(ok ? L"Ok." : L"FAILED.");
    } catch (...) {
        if (Log && level >= 0) Log->Pop(L"FAILED.", level);
        throw;
    }
}

TPnpUtil::~TPnpUtil() = default;

int TPnpUtil::Exec(const std::wstring& Params) {
    fPnpOut.clear();
    fErrOut.clear();
    fErrChk.clear();
    const std::wstring line = L"pnputil " + Params;
    if (Log) Log->Add(line);
    Cmd->Exec(line, &fPnpOut, &fErrOut);
    if (Log) Log->AddStrings(&fPnpOut);
    Cmd->Exec(L"echo %errorlevel%", &fErrChk, &fErrOut);
    int32_t code = -1;
    if (fErrChk.empty() || !rtl::TryStrToInt(fErrChk.front(), code)) code = -1;
    if (code > 0 && code != 3010)
        throw ESystem(Format(L"ERROR %d from PnpUtil. ", code), static_cast<DWORD>(code));
    if (code == 3010) {
        if (Log) Log->Add(line + L" WARNING: REBOOT required. ");
        if (Log) Log->Add(std::wstring(34, L'-'));
        return 3010;
    }
    if (code < 0) throw Exception(L"ERROR. Invalid return code from PnpUtil.");
    return 0;
}

// ---------------------------------------------------------------- lists

void ParseInstances(TTextNavigator& PnpOut, TInstanceList& List) {
    PnpOut.NextEquals(L"");
    // A text without a device block (pnputil's message for a class without
    // devices, or nothing at all) lists no devices.
    bool any = false;
    TTextNavigator probe = PnpOut;
    while (!any && probe.MoreData(1)) {
        const std::wstring& line = probe.Next();
        const size_t p = line.find_last_of(L' ');
        any = p != std::wstring::npos && IsGUID(rtl::Trim(line.substr(p + 1)));
    }
    if (!any) return;
    PnpOut.Next();
    while (PnpOut.MoreData(1)) List.push_back(std::make_unique<TInstanceData>(PnpOut));
}

TInstanceList EnumDevices(const std::wstring& ClassGuid, TLog* Log) {
    TPnpUtil pnp(Log);
    TTextNavigator nav(&pnp.StdOut());
    pnp.Exec(L"/enum-devices /class " + ClassGuid + L" /connected /drivers");
    TInstanceList list;
    ParseInstances(nav, list);
    for (auto& i : list) i->SetConnected(true);
    pnp.Exec(L"/enum-devices /class " + ClassGuid + L" /disconnected /drivers");
    nav.Reset();
    ParseInstances(nav, list);
    return list;
}

void FilterByIds(TInstanceList& List, TStringList& Ids) {
    for (auto& id : Ids) id = rtl::AnsiUpperCase(id);
    std::erase_if(List, [&](const std::unique_ptr<TInstanceData>& i) {
        const std::wstring up = rtl::AnsiUpperCase(i->InstanceID());
        return std::none_of(Ids.begin(), Ids.end(),
                            [&](const std::wstring& id) { return !id.empty() && up.find(id) != std::wstring::npos; });
    });
}

void FilterById(TInstanceList& List, const std::wstring& Id) {
    TStringList ids{Id};
    FilterByIds(List, ids);
}

TDriverList CollectDrivers(const TInstanceList& List) {
    TDriverList out;
    for (const auto& i : List)
        for (const auto& d : i->Drivers()) {
            const bool seen =
                std::any_of(out.begin(), out.end(), [&](const auto& o) { return o->OemInf() == d->OemInf(); });
            if (!seen) out.push_back(std::make_unique<TDriverData>(*d));
        }
    return out;
}

std::wstring QuoteArg(const std::wstring& Arg) {
    if (Arg.empty()) throw Exception(L"An empty name cannot be passed to pnputil.");
    for (wchar_t c : Arg)
        if (c < 0x20 || c == 0x7F || c == L'%')
            throw Exception(Format(L"The name \"%ls\" cannot be passed to pnputil.", Arg.c_str()));
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : Arg) {
        if (c == L'\\') {
            ++slashes;
            out.push_back(c);
            continue;
        }
        if (c == L'"') {
            out.append(slashes, L'\\');  // backslashes before a quote stay backslashes
            out += L"\"\"";
        } else {
            out.push_back(c);
        }
        slashes = 0;
    }
    out.append(slashes, L'\\');  // before the closing quote
    return out + L"\"";
}
