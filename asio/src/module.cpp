// The library's exports: DllGetClassObject, DllCanUnloadNow, DllEntryPoint.
// It registers nothing itself: the driver package writes its registration.
#include "module.h"

#include <new>

#include <windows.h>
#include "factory.h"
#include "product.h"

namespace dvasio {

TModuleState& Module() {
    static TModuleState state;
    return state;
}

namespace {

DWORD platform_id() {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    return GetVersionExW(&v) ? v.dwPlatformId : kPlatformNT;
}

}  // namespace

}  // namespace dvasio

DLL_EXPORT BOOL DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        dvasio::Module().Instance = instance;
        dvasio::Module().Platform = dvasio::platform_id();
    }
    return TRUE;
}

DLL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    dvasio::TModuleState& m = dvasio::Module();
    if (m.Platform == 0) m.Platform = dvasio::platform_id();
    auto product = dvasio::FindProduct(rclsid, m.Platform);
    if (!product) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) dvasio::CClassFactory(*product);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

DLL_EXPORT HRESULT DllCanUnloadNow() {
    return dvasio::Module().Locks.load() > 0 || CUnknown::ObjectsActive() > 0 ? S_FALSE : S_OK;
}
