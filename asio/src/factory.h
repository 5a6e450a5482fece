// The class factory of one product: it makes AsioIF objects with its
// product record.
#pragma once

#include <windows.h>
#include "product.h"

namespace dvasio {

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const TProductRecord& product) : product_(product) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    // Not interlocked: a host uses a factory from one thread.
    ULONG refs_ = 0;
    TProductRecord product_;
};

}  // namespace dvasio
