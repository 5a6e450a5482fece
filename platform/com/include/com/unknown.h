// The user-mode object model: IUnknown (base/unknown.h), the
// non-delegating unknown of aggregatable objects, the CUnknown base that
// implements it with the module's live-object count, and IClassFactory.
//
// Aggregation: an object made with an outer unknown forwards its IUnknown
// slots to the outer one; the outer object holds the inner object's
// non-delegating unknown (the only interface the inner hands out at
// creation), through which it asks for the inner's interfaces and which it
// releases at its end.
//
//   class TObj : public IMyItf, public CUnknown {
//   public:
//       TObj(LPUNKNOWN outer) : CUnknown(outer) {}
//       DECLARE_IUNKNOWN
//       HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
//           if (iid == IID_IMyItf) return GetInterface(static_cast<IMyItf*>(this), out);
//           return CUnknown::NonDelegatingQueryInterface(iid, out);
//       }
//   };
#pragma once

#include <atomic>

#include "base/unknown.h"
#include "com/hresult.h"

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Hands out an interface with a reference: *ppv = itf, AddRef, S_OK.
inline HRESULT GetInterface(LPUNKNOWN itf, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = itf;
    itf->AddRef();
    return S_OK;
}

// Header-only, so that every module (each server and the host) has its
// own live-object count: a server's inline symbols stay inside it.
class CUnknown : public INonDelegatingUnknown {
public:
    // outer nullptr: the object is its own owner (its IUnknown slots reach
    // its non-delegating unknown).
    explicit CUnknown(LPUNKNOWN outer)
        : own_(this), owner_(outer ? outer : &own_) {
        objects_.fetch_add(1);
    }
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;
    virtual ~CUnknown() { objects_.fetch_sub(1); }

    // IUnknown gives the non-delegating unknown itself (so that an outer
    // object gets it at creation); anything else E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            return GetInterface(&own_, ppv);
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override { return static_cast<ULONG>(ref_.fetch_add(1) + 1); }
    // Deletes the object at 0.
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override {
        LONG left = ref_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // The unknown the IUnknown slots forward to: the outer one, or this
    // object's non-delegating unknown.
    LPUNKNOWN GetOwner() const { return owner_; }
    // The non-delegating unknown as an IUnknown (what an outer object holds).
    LPUNKNOWN GetNonDelegatingUnknown() { return &own_; }

    // Live objects of the calling module (every CUnknown it made and has
    // not yet deleted); DllCanUnloadNow reads it.
    static LONG ObjectsActive() { return objects_.load(); }

private:
    // The non-delegating unknown in IUnknown's shape.
    struct OwnUnknown final : IUnknown {
        explicit OwnUnknown(CUnknown* self) : self_(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return self_->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self_->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self_->NonDelegatingRelease(); }
        CUnknown* self_;
    };
    OwnUnknown own_;
    LPUNKNOWN owner_;
    std::atomic<LONG> ref_{0};
    static inline std::atomic<LONG> objects_{0};
};

// The IUnknown slots of a class derived from an interface and CUnknown:
// they forward to the owner.
#define DECLARE_IUNKNOWN                                                                          \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                 \
        return GetOwner()->QueryInterface(riid, ppv);                                            \
    }                                                                                             \
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }                   \
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

struct IClassFactory : public IUnknown {
    // outer not nullptr: only IID_IUnknown may be asked (the inner's
    // non-delegating unknown), else CLASS_E_NOAGGREGATION or E_NOINTERFACE.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The exports of an in-process server.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using LPFNCANUNLOADNOW = HRESULT (*)();
