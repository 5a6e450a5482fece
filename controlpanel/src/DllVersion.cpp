#include "controlpanel/DllVersion.h"

#include <windows.h>

#include "base/text.h"

namespace {

[[noreturn]] void Fail(const std::wstring& Step) { throw EDllVersion(L"DllVersion: " + Step + L" failed. "); }

// Frees the library on every way out.
struct TLoadedLibrary {
    HMODULE h;
    ~TLoadedLibrary() { FreeLibrary(h); }
};

}  // namespace

int GetDllVersion(const std::wstring& FileName) {
    const std::u16string name = base::to_u16(FileName);
    const HMODULE h = LoadLibraryW(name.c_str());
    if (!h) Fail(L"LoadLibrary " + FileName);
    TLoadedLibrary lib{h};
    const auto get = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(h, "DllGetVersion"));
    if (!get) Fail(L"GetProcAddress");
    DLLVERSIONINFO dvi{};
    dvi.cbSize = sizeof(dvi);
    if (get(&dvi) != 0) Fail(L"DllGetVersion");
    return static_cast<int>(dvi.dwMajorVersion * 100 + dvi.dwMinorVersion);
}
