// The user-mode COM object model: IUnknown with HRESULT-returning
// QueryInterface and the standard interface id. Kernel-side code has its
// own object base under the port class and never includes this header.
#pragma once

#include "base/types.h"

#define STDMETHODCALLTYPE

struct IUnknown {
    // S_OK with the interface in *ppvObject (AddRef'ed); E_NOINTERFACE with
    // *ppvObject nullptr for one the object does not have; E_POINTER for a
    // nullptr ppvObject.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
