/*
 * Gives Windows-style module handles on top of the ELF loader. LoadLibraryW either takes a
 * built-in module or opens a host file with dlopen, then records it in a process-wide table that
 * counts references; FreeLibrary and GetProcAddress work from that table. Questions about names
 * and paths instead walk the objects the loader has mapped, so they also cover the executable and
 * libraries that were not loaded through this table. Failures are reported through SetLastError.
 */
#include "com/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "win32/builtin_module.h"
#include "win32/folders.h"
#include "win32/handle.h"

namespace {

struct Library {
    // Stays null for a built-in module, which is how FreeLibrary and GetProcAddress tell the two
    // kinds apart.
    void* dl = nullptr;
    int refs = 0;
    PDLL_ENTRY_POINT entry = nullptr;
};

struct Libraries {
    // Recursive because entry points run with the lock held, and one may itself load or free a
    // library on the same thread.
    std::recursive_mutex lock;
    std::map<HMODULE, Library> by_module;
};

Libraries& libraries() {
    // Built on first use, so a call from another source file's static initialiser still finds a
    // constructed table.
    static Libraries l;
    return l;
}

// Where an object is mapped: its lowest loaded page (what dladdr reports
// as the object's base).
uintptr_t mapped_start(const dl_phdr_info* info) {
    // Starts at the maximum so that the first PT_LOAD segment replaces it.
    uintptr_t low = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            low = std::min<uintptr_t>(low, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    long page = sysconf(_SC_PAGESIZE);
    // The page size is a power of two, so the mask clears the offset within the page: with
    // 4096-byte pages 0x401040 becomes 0x401000. Without the rounding, a handle could differ from
    // the one module_of gets from dladdr.
    return low & ~static_cast<uintptr_t>(page - 1);
}

struct Found {
    HMODULE module = nullptr;
    std::string path;
};

// The loaded object that `match` accepts (given its base and host path).
template <typename Match>
Found find_object(Match match) {
    // The callback must convert to a plain C function pointer and so can't capture anything; the
    // matcher and the result travel through this struct.
    struct Ctx {
        Match* match;
        Found found;
        bool first = true;
    } ctx{&match, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* c = static_cast<Ctx*>(data);
            std::string path = info->dlpi_name ? info->dlpi_name : "";
            if (c->first) {
                // The executable comes first, without a name.
                c->first = false;
                if (path.empty()) {
                    std::error_code ec;
                    path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
                }
            }
            // Objects without a name are passed over and never reach the matcher.
            if (path.empty()) return 0;
            auto module = reinterpret_cast<HMODULE>(mapped_start(info));
            if ((*c->match)(module, path)) {
                c->found = {module, path};
                // A nonzero result ends the walk, so the first match wins.
                return 1;
            }
            return 0;
        },
        &ctx);
    return ctx.found;
}

std::string host_name_of(std::u16string_view name) {
    // A colon in second place marks a drive path, which the drive mapping translates. Other names
    // are taken as host paths with their backslashes turned round: "lib\a.so" becomes "lib/a.so".
    if (name.size() >= 2 && name[1] == u':') return win32::host_path(name).string();
    std::string s = base::to_utf8(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string stem_upper(const std::string& path, bool drop_extension) {
    std::filesystem::path p(path);
    std::string s = drop_extension ? p.stem().string() : p.filename().string();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char above 0x7F may be.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace com {

// Accepts any address inside the object, not just its base; the result compares equal to the
// handle LoadLibraryW returns for the same library.
HMODULE module_of(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace com

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string_view name(lpLibFileName, base::wcslen16(lpLibFileName));
    if (const win32::BuiltinModule* b = win32::builtin_module(name)) {
        // Its handle is its record; it stays while referenced, with no entry point.
        Libraries& libs = libraries();
        std::lock_guard g(libs.lock);
        auto module = reinterpret_cast<HMODULE>(const_cast<win32::BuiltinModule*>(b));
        ++libs.by_module[module].refs;
        return module;
    }
    std::string path = host_name_of(name);
    // The file must exist at this path; without the check, dlopen would look up a bare name in the
    // system's library directories.
    if (path.empty() || !std::filesystem::is_regular_file(path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Libraries& libs = libraries();
    // Held from dlopen until the entry point returns, so another thread can't get the handle from
    // here before the library has accepted DLL_PROCESS_ATTACH.
    std::lock_guard g(libs.lock);
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        dlclose(dl);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // The loader's own name for the object is used, since it may differ from the path asked for
    // when the same file is already open under another one.
    std::string loaded = map->l_name;
    HMODULE module = find_object([&](HMODULE, const std::string& p) { return p == loaded; }).module;
    if (!module) {
        dlclose(dl);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Library& lib = libs.by_module[module];
    // The old count decides: 0 means a new entry that still needs its handle and entry point,
    // while a higher one means a repeat load. The count is raised before the entry point runs, so
    // a nested load of the same library takes the repeat path and doesn't call it again.
    if (lib.refs++ > 0) {
        dlclose(dl);  // the first load's handle keeps it mapped
        return module;
    }
    lib.dl = dl;
    lib.entry = reinterpret_cast<PDLL_ENTRY_POINT>(dlsym(dl, "DllEntryPoint"));
    if (lib.entry && !lib.entry(module, DLL_PROCESS_ATTACH, nullptr)) {
        libs.by_module.erase(module);
        dlclose(dl);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return module;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string w = base::from_codepage(lpLibFileName, 1252);
    return LoadLibraryW(w.c_str());
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Libraries& libs = libraries();
    std::lock_guard g(libs.lock);
    auto it = libs.by_module.find(hLibModule);
    if (it == libs.by_module.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the call that brings the count to 0 goes on to unload: after two loads, the first
    // FreeLibrary merely lowers it to 1.
    if (--it->second.refs > 0) return TRUE;
    // Copied because erasing the entry destroys the original, while the handle and entry point are
    // still needed below.
    Library lib = it->second;
    libs.by_module.erase(it);
    if (!lib.dl) return TRUE;  // a built-in module
    // Must come before dlclose, after which the entry point's code may no longer be mapped.
    if (lib.entry) lib.entry(hLibModule, DLL_PROCESS_DETACH, nullptr);
    dlclose(lib.dl);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Libraries& libs = libraries();
    std::lock_guard g(libs.lock);
    auto it = libs.by_module.find(hModule);
    void* sym = nullptr;
    if (it != libs.by_module.end() && lpProcName) {
        if (!it->second.dl) {
            // By Windows convention a value this low is an ordinal rather than a pointer to text,
            // so it is turned away before export_of would read it as a name.
            if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) return SetLastError(ERROR_PROC_NOT_FOUND), nullptr;
            auto* b = reinterpret_cast<const win32::BuiltinModule*>(hModule);
            sym = reinterpret_cast<void*>(b->export_of(lpProcName));
        } else {
            sym = dlsym(it->second.dl, lpProcName);
        }
    }
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    bool first = true;
    // The exchange yields true just once, so the walk stops at the first object offered, the
    // executable.
    if (!lpModuleName) return find_object([&](HMODULE, const std::string&) { return std::exchange(first, false); }).module;
    std::string want = stem_upper(lpModuleName, false);
    // A name given with an extension must match the whole file name; one without is compared with
    // stems. "server" finds "/x/Server.dll", but "server.so" does not.
    bool has_extension = std::filesystem::path(lpModuleName).has_extension();
    HMODULE m = find_object([&](HMODULE, const std::string& p) {
                    return stem_upper(p, !has_extension) == want;
                }).module;
    if (!m) SetLastError(ERROR_MOD_NOT_FOUND);
    return m;
}

namespace {

std::u16string module_path(HMODULE hModule) {
    bool first = true;
    Found f = find_object([&](HMODULE m, const std::string&) {
        bool is_exe = std::exchange(first, false);
        return hModule ? m == hModule : is_exe;
    });
    if (f.path.empty()) return {};
    // Resolves "." and ".." in the text alone, without touching the disk, before the path is
    // mapped to a drive.
    std::filesystem::path host = std::filesystem::path(f.path).lexically_normal();
    if (auto w = win32::windows_path(host)) return *w;
    return base::to_u16(host.string());
}

template <typename Char>
DWORD copy_path(const std::basic_string<Char>& s, Char* buffer, DWORD size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equality counts as too long because the NUL needs a place. Ten characters with size 10 store
    // nine and return 10; with size 11 all are stored and 10 is returned, so a result equal to the
    // size means truncation.
    if (s.size() >= size) {
        std::copy_n(s.begin(), size - 1, buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
    return static_cast<DWORD>(s.size());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string p = module_path(hModule);
    if (p.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copy_path(p, lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::u16string p = module_path(hModule);
    if (p.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Converted before copying, so nSize and the result count bytes of the code page.
    return copy_path(base::to_codepage(p, 1252), lpFilename, nSize);
}

// Entry points are called here only for process attach and detach, so there are no thread notices
// to turn off.
BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
