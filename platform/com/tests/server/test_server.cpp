// An in-process server for the COM tests.
#include "com/module.h"
#include "com/strings.h"
#include "server/test_server.h"

namespace {

// Lives in the library's own data, so it starts at 0 with each load.
LONG g_attaches = 0;
LONG g_locks = 0;

const STRING_RESOURCE kStrings[] = {{1031, kTestServerString, "Zähler"}};
// Registers while the library loads and unregisters when it unloads. The module is derived from
// the address of kStrings, so the strings are found under this library's handle only.
const com::StringTable kTable(kStrings);

class TCounter : public ICounter, public CUnknown {
public:
    explicit TCounter(LPUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_ICounter) return GetInterface(static_cast<ICounter*>(this), ppv);
        // IUnknown ends up here and yields the non-delegating unknown that an outer object holds.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    LONG STDMETHODCALLTYPE Increment() override { return ++value_; }
    LONG STDMETHODCALLTYPE Attaches() override { return g_attaches; }

private:
    LONG value_ = 0;
};

class TFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, ppv);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // An outer object must receive the non-delegating unknown first; any other interface would
        // count its references on the outer.
        if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* object = new TCounter(outer);
        // Holds the counter during the query. On success the caller's reference remains after the
        // release below; on failure that release frees the object.
        object->NonDelegatingAddRef();
        HRESULT hr = object->NonDelegatingQueryInterface(riid, ppv);
        object->NonDelegatingRelease();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }

private:
    ULONG refs_ = 0;
};

}  // namespace

DLL_EXPORT BOOL DllEntryPoint(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ++g_attaches;
    return TRUE;
}

DLL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new TFactory;
    // The count goes 0, 1, then 2 when the query succeeds, and back to 1 for the caller. For an
    // unsupported interface it falls from 1 to 0 and the factory deletes itself.
    f->AddRef();
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

// Either a lock or a live object keeps the library loaded. Factories are not counted, so a client
// that wants to keep one uses LockServer.
DLL_EXPORT HRESULT DllCanUnloadNow() { return g_locks > 0 || CUnknown::ObjectsActive() > 0 ? S_FALSE : S_OK; }
