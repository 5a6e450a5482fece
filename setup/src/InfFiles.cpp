#include "setup/InfFiles.h"

#include <algorithm>
#include <filesystem>

#include "setup/setup_err.h"

namespace fs = std::filesystem;

std::vector<std::wstring> ListInfFiles(const std::wstring& Folder) {
    std::vector<std::wstring> names;
    std::error_code ec;
    for (fs::directory_iterator it(rtl::HostPath(Folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().wstring();
        if (rtl::LowerCase(name).ends_with(L".inf") && !it->is_directory(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(),
              [](const std::wstring& a, const std::wstring& b) { return rtl::LowerCase(a) < rtl::LowerCase(b); });
    return names;
}

bool ClassifyInfNames(const std::vector<std::wstring>& Names, int (&Idx)[3]) {
    if (Names.size() != 3) return false;
    // A kind never seen has no position: it never equals a seen one.
    constexpr size_t kNone = std::wstring::npos;
    size_t pos[3] = {kNone, kNone, kNone};
    int idx[3] = {-1, -1, -1};
    std::wstring lower[3];
    for (int i = 0; i < 3; ++i) {
        lower[i] = rtl::LowerCase(Names[static_cast<size_t>(i)]);
        const std::wstring& n = lower[i];
        if (n.find(L'_') == std::wstring::npos) {
            idx[0] = i, pos[0] = n.find(L".inf");
        } else if (const size_t p = n.find(L"_ext.inf"); p != std::wstring::npos) {
            idx[1] = i, pos[1] = p;
        } else if (const size_t q = n.find(L"_comp.inf"); q != std::wstring::npos) {
            idx[2] = i, pos[2] = q;
        }
    }
    for (int k = 0; k < 3; ++k)
        if (idx[k] < 0 || pos[k] == kNone) return false;
    if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) return false;
    if (pos[0] != pos[1] || pos[1] != pos[2]) return false;
    const std::wstring prefix = lower[idx[0]].substr(0, pos[0]);
    if (lower[idx[1]].substr(0, pos[1]) != prefix || lower[idx[2]].substr(0, pos[2]) != prefix) return false;
    std::copy(std::begin(idx), std::end(idx), std::begin(Idx));
    return true;
}

std::unique_ptr<TInf> CheckInfType(std::unique_ptr<TInf> Inf, const std::wstring& FileName,
                                   const std::wstring& ClassName) {
    if (!Inf) throw EInf(L"Not a valid INF file.", FileName);
    if (Inf->ClassName() != ClassName)
        throw EInf(rtl::Format(L"INF file type mismatch: %ls/%ls", ClassName.c_str(), Inf->ClassName().c_str()),
                   FileName);
    return Inf;
}

void FindInfFiles(const std::wstring& Folder, TLog* Log, TInfSet& Set) {
    const std::vector<std::wstring> names = ListInfFiles(Folder);
    if (Log) {
        Log->Add(rtl::Format(L"INF-Files found (%d):", static_cast<int>(names.size())));
        for (const auto& n : names) Log->Add(L"  " + Folder + n);
    }
    auto load = [&](const std::wstring& name, const wchar_t* cls) {
        return CheckInfType(LoadInf(Folder + name), name, cls);
    };
    try {
        if (names.size() == 1) {
            Set.Base = load(names[0], L"TBaseDrvInfo");
            return;
        }
        int idx[3];
        if (!ClassifyInfNames(names, idx)) throw EInfFileName();
        Set.Base = load(names[static_cast<size_t>(idx[0])], L"TBaseDrvInfo");
        Set.Ext = load(names[static_cast<size_t>(idx[1])], L"TExtDrvInfo");
        Set.Comp = load(names[static_cast<size_t>(idx[2])], L"TCompDrvInfo");
    } catch (...) {
        Set.Base.reset();
        Set.Ext.reset();
        Set.Comp.reset();
        throw;
    }
}
