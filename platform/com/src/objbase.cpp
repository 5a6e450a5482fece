/*
 * Implements COM start-up per thread and the creation of objects from in-process servers.
 * CoCreateInstance asks CoGetClassObject for a factory; that finds the library's path in the
 * registry, loads it through a process-wide cache and calls its exported DllGetClassObject. A
 * thread must initialise first, and the last thread to uninitialise triggers the sweep that
 * unloads idle servers.
 */
#include "com/objbase.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "com/module.h"
#include "win32/registry.h"

namespace {

struct ThreadState {
    // Successful initialisations not yet undone; model has meaning only while this is above 0.
    int count = 0;
    DWORD model = 0;
};
thread_local ThreadState t_com;
// Counts threads, not calls: it changes only when a thread's own count leaves or returns to 0.
std::atomic<int> g_initialised_threads{0};

// Libraries loaded for class objects: their path (upper-cased) and module.
struct Servers {
    std::mutex lock;
    std::map<std::u16string, HMODULE> by_path;
};

Servers& servers() {
    static Servers s;
    return s;
}

// The InprocServer32 default value of the class id, or empty.
std::u16string server_path(REFCLSID clsid) {
    std::u16string key = u"CLSID\\" + com::format_guid(clsid) + u"\\InprocServer32";
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    WCHAR buffer[1024] = {};
    // One WCHAR is held back from the size offered, so the zeroed buffer stays terminated even if
    // the stored value has no NUL. A path too long for it makes the query fail and counts as no
    // server.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    LSTATUS r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    // A REG_EXPAND_SZ path is taken as written (no variables are expanded).
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return std::u16string(buffer, base::wcslen16(buffer));
}

HMODULE load_server(const std::u16string& path) {
    Servers& s = servers();
    std::lock_guard g(s.lock);
    std::u16string key = base::upcase(path);
    auto it = s.by_path.find(key);
    // No further LoadLibraryW here: the cache owns exactly one reference per path, which
    // CoFreeUnusedLibraries gives back with one FreeLibrary.
    if (it != s.by_path.end()) return it->second;
    HMODULE m = LoadLibraryW(path.c_str());
    // Failures aren't cached, so a later call tries the load again.
    if (m) s.by_path.emplace(key, m);
    return m;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    if (t_com.count > 0) {
        // The refused call leaves the count alone and so must not be paired with a CoUninitialize.
        if (t_com.model != dwCoInit) return RPC_E_CHANGED_MODE;
        ++t_com.count;
        return S_FALSE;
    }
    t_com.count = 1;
    t_com.model = dwCoInit;
    g_initialised_threads.fetch_add(1);
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (t_com.count == 0) return;
    if (--t_com.count > 0) return;
    // fetch_sub returns the value before the subtraction, so 1 means this was the last initialised
    // thread.
    if (g_initialised_threads.fetch_sub(1) == 1) CoFreeUnusedLibraries();
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (t_com.count == 0) return CO_E_NOTINITIALIZED;
    // Only the in-process bit matters: CLSCTX_ALL (0x17) passes, CLSCTX_LOCAL_SERVER (0x4) alone
    // does not.
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::u16string path = server_path(rclsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    HMODULE module = load_server(path);
    if (!module) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    return get(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // Released whether or not creation succeeded; the factory was needed only for this one call.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    Servers& s = servers();
    std::lock_guard g(s.lock);
    for (auto it = s.by_path.begin(); it != s.by_path.end();) {
        auto can = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(it->second, "DllCanUnloadNow"));
        // A server without the export can't say that it is idle, so it stays loaded, as does one
        // that answers anything but S_OK.
        if (can && can() == S_OK) {
            FreeLibrary(it->second);
            // erase returns the next entry, which keeps the loop valid after the current one is
            // gone.
            it = s.by_path.erase(it);
        } else {
            ++it;
        }
    }
}
