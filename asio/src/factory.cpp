#include "factory.h"

#include <new>

#include "AsioIF.h"
#include "module.h"

namespace dvasio {

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, ppv);
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return ++refs_; }

ULONG CClassFactory::Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
    auto* object = new (std::nothrow) AsioIF(outer, product_);
    if (!object) return E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    HRESULT hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    Module().Locks += lock ? 1 : -1;
    return S_OK;
}

}  // namespace dvasio
