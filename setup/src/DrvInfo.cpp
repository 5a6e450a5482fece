#include "setup/DrvInfo.h"

#include <windows.h>

using rtl::Format;

namespace {

constexpr const wchar_t* kModelsPrefix = L"dravik.ntamd64";
constexpr const wchar_t* kProvider = L"%DRAVIK%";

// The text between enclosing double quotes, a doubled quote read as one.
std::wstring Dequote(const std::wstring& s) {
    if (s.size() < 2 || s.front() != L'"' || s.back() != L'"') return s;
    std::wstring out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == L'"') {
            if (s[i + 1] != L'"' || i + 2 == s.size()) break;  // a single quote ends the text
            ++i;
        }
        out.push_back(s[i]);
    }
    return out;
}

void RemoveAll(std::wstring& s, const std::wstring& what) {
    for (size_t p; (p = s.find(what)) != std::wstring::npos;) s.erase(p, what.size());
}

// The platform's check of a path argument.
void CheckPath(const std::wstring& FileName) {
    if (FileName.empty()) throw Exception(L"Invalid path: the file name is empty.");
    if (FileName.size() >= MAX_PATH) throw Exception(L"The specified path is too long");
    for (wchar_t c : FileName)
        if (c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|')
            throw Exception(L"Invalid characters in path");
}

std::wstring Environment(const wchar_t* name) {
    const std::u16string n = base::to_u16(std::wstring(name));
    DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::u16string buf(size, u'\0');
    size = GetEnvironmentVariableW(n.c_str(), buf.data(), size);
    buf.resize(size);
    return base::to_wide(buf);
}

}  // namespace

TInf::TInf(const std::wstring& InfFln) : InfFln(InfFln), Inf(std::make_unique<TDvMemIniFile>(InfFln)) {}

TInf::~TInf() = default;

std::unique_ptr<TInf> TInf::Factory(const std::wstring& InfFln) {
    std::wstring guid;
    {
        TDvMemIniFile ini(InfFln);
        guid = ini.ReadString(L"Version", L"ClassGuid", L"");
    }
    if (guid == kMediaClassGuid) return std::make_unique<TBaseDrvInfo>(InfFln);
    if (guid == kExtensionClassGuid) return std::make_unique<TExtDrvInfo>(InfFln);
    if (guid == kSoftwareComponentClassGuid) return std::make_unique<TCompDrvInfo>(InfFln);
    return nullptr;
}

std::wstring TInf::ReadValue(const std::wstring& Section, const std::wstring& Key) {
    const std::wstring v = Dequote(Inf->ReadString(Section, Key, L"NA"));
    if (v == L"NA")
        throw Exception(Format(L"Error reading section \"%ls\", value \"%ls\".", Section.c_str(), Key.c_str()));
    return v;
}

std::wstring TInf::ReadId(const std::wstring& Section, const std::wstring& Key) {
    const std::wstring v = rtl::Trim(ReadValue(Section, Key));
    if (v.empty())
        throw Exception(Format(L"Empty value in section \"%ls\", value \"%ls\".", Section.c_str(), Key.c_str()));
    return v;
}

std::wstring TInf::FindSection(const std::wstring& Prefix) {
    rtl::TStringList sections;
    Inf->ReadSections(sections);
    for (const auto& s : sections)
        if (rtl::AnsiLowerCase(s).starts_with(Prefix)) return s;
    throw Exception(L"Product section not found.");
}

void TInf::Load() {
    if (ReadValue(L"Version", L"Provider") != kProvider) throw EAbort();

    const std::wstring ver = ReadValue(L"Version", L"DriverVer");
    const size_t comma = ver.find(L',');
    if (comma == std::wstring::npos)
        throw Exception(Format(L"Invalid Date/Version format \"%ls\".", ver.c_str()));
    fDate = ver.substr(0, comma);
    fVersion = ver.substr(comma + 1);

    fProductNames.clear();
    fProductIds.clear();
    if (ProductsSection.empty() || ProductsCategory.empty()) return;
    ProductsSection = FindSection(ProductsSection);
    Inf->ReadSectionNames(ProductsSection, fProductNames);
    if (fProductNames.empty())
        throw Exception(Format(L"No products found in section \"%ls\".", ProductsSection.c_str()));
    Inf->ReadSectionValues(ProductsSection, fProductIds);
    if (fProductIds.size() != fProductNames.size())
        throw Exception(Format(L"Product name/id mismatch in section \"%ls\".", ProductsSection.c_str()));
    for (size_t i = 0; i < fProductNames.size(); ++i) {
        RemoveAll(fProductNames[i], L"Dravik ");
        std::wstring& id = fProductIds[i];
        const size_t c = id.find(L',');
        if (c != std::wstring::npos) id = id.substr(c + 1);
        // An empty id would match every device instance.
        id = rtl::Trim(id);
        if (id.empty())
            throw Exception(Format(L"Empty product id for \"%ls\" in section \"%ls\".", fProductNames[i].c_str(),
                                   ProductsSection.c_str()));
    }
}

std::wstring TInf::ProductNamesAsString() const {
    std::wstring s;
    for (const auto& n : fProductNames) s += (s.empty() ? L"" : L", ") + n;
    return s;
}

TBaseDrvInfo::TBaseDrvInfo(const std::wstring& InfFln) : TInf(InfFln) {
    ProductsSection = kModelsPrefix;
    ProductsCategory = L"dvpci,";
}

void TBaseDrvInfo::Load() {
    TInf::Load();
    fID = ReadId(L"strings", L"AsioID");
    fName = ReadValue(L"strings", L"DisplayName");
}

TExtDrvInfo::TExtDrvInfo(const std::wstring& InfFln) : TInf(InfFln) {
    ProductsSection = kModelsPrefix;
    ProductsCategory = L"dvsw,";
}

void TExtDrvInfo::Load() {
    TInf::Load();
    fID = ReadValue(L"version", L"ExtensionId");
    fName = ReadValue(L"dvsw_ref", L"Description");
}

void TCompDrvInfo::Load() {
    TInf::Load();
    fID = ReadValue(FindSection(kModelsPrefix), L"%SW%");
    fName = ReadValue(L"strings", L"SW");
}

std::unique_ptr<TInf> LoadInf(const std::wstring& FileName) {
    CheckPath(FileName);
    std::wstring path = FileName;
    if (FileName.find_first_of(L"\\/:") == std::wstring::npos)
        path = Environment(L"systemroot") + L"\\inf\\" + FileName;
    std::unique_ptr<TInf> inf = TInf::Factory(path);
    if (inf) inf->Load();
    return inf;
}
