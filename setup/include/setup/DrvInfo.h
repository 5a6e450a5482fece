// DrvInfo: what the setup reads from a driver package's INF file: provider,
// date and version, the products of the models section and one identifying
// value and display name that depend on the package's kind (its class GUID).
//
//   std::unique_ptr<TInf> inf = LoadInf(L"C:\\drivers\\tvn.inf");
//   if (auto* base = dynamic_cast<TBaseDrvInfo*>(inf.get())) ... base->ID() ...
//
// Content errors raise Exception with the texts below; an INF of
// another provider ends the load with EAbort.
#pragma once

#include <memory>
#include <string>

#include "setup/DvIniFiles.h"
#include "rtl/SysUtils.h"

class TInf {
public:
    explicit TInf(const std::wstring& InfFln);
    virtual ~TInf();
    TInf(const TInf&) = delete;
    TInf& operator=(const TInf&) = delete;

    // The kind that the "ClassGuid" of section "Version" names (exact
    // comparison), created for the same file and not loaded yet; nullptr
    // for any other class.
    static std::unique_ptr<TInf> Factory(const std::wstring& InfFln);

    // Reads the values; raises on content errors.
    virtual void Load();
    // "TBaseDrvInfo", "TExtDrvInfo" or "TCompDrvInfo".
    virtual std::wstring ClassName() const = 0;

    const std::wstring& FileName() const { return InfFln; }
    const std::wstring& ID() const { return fID; }
    const std::wstring& Name() const { return fName; }
    const std::wstring& Version() const { return fVersion; }
    const std::wstring& Date() const { return fDate; }
    const rtl::TStringList& ProductNames() const { return fProductNames; }
    // The product names joined with ", ".
    std::wstring ProductNamesAsString() const;
    const rtl::TStringList& ProductIds() const { return fProductIds; }

protected:
    // The value (without enclosing double quotes); a missing one raises
    // "Error reading section "%s", value "%s".".
    std::wstring ReadValue(const std::wstring& Section, const std::wstring& Key);
    // As ReadValue, trimmed; an empty value raises: an empty id would match
    // every device.
    std::wstring ReadId(const std::wstring& Section, const std::wstring& Key);
    // The first section (in file order) whose lower-cased name starts with
    // Prefix; none raises "Product section not found.".
    std::wstring FindSection(const std::wstring& Prefix);

    std::wstring InfFln;
    std::unique_ptr<TDvMemIniFile> Inf;
    std::wstring ProductsSection;
    std::wstring ProductsCategory;
    std::wstring fVersion;
    std::wstring fDate;
    std::wstring fID;
    std::wstring fName;
    rtl::TStringList fProductNames;
    rtl::TStringList fProductIds;
};

// The base package (Media class): the audio driver with ASIO.
class TBaseDrvInfo : public TInf {
public:
    explicit TBaseDrvInfo(const std::wstring& InfFln);
    void Load() override;
    std::wstring ClassName() const override { return L"TBaseDrvInfo"; }
};

// The extension package (Extension class).
class TExtDrvInfo : public TInf {
public:
    explicit TExtDrvInfo(const std::wstring& InfFln);
    void Load() override;
    std::wstring ClassName() const override { return L"TExtDrvInfo"; }
};

// The software-component package (SoftwareComponent class).
class TCompDrvInfo : public TInf {
public:
    using TInf::TInf;
    void Load() override;
    std::wstring ClassName() const override { return L"TCompDrvInfo"; }
};

// Class GUIDs of the three kinds, as the INF files write them.
inline constexpr const wchar_t* kMediaClassGuid = L"{4d36e96c-e325-11ce-bfc1-08002be10318}";
inline constexpr const wchar_t* kExtensionClassGuid = L"{e2f84ce7-8efa-411c-aa69-97454ca4cb57}";
inline constexpr const wchar_t* kSoftwareComponentClassGuid = L"{5c4c3332-344d-483c-8739-259e934c9cc8}";

// A bare file name is taken from the Windows INF folder (%systemroot%\inf).
// Factory and Load; nullptr for an INF of no known kind. An empty, too long
// or invalid file name raises.
std::unique_ptr<TInf> LoadInf(const std::wstring& FileName);
