// Reference-counted port-class objects of the driver: pool memory with tag
// "PcCr", one count shared by all interfaces of the object, freed at the
// last Release.
//
//   class Thing final : public PcObject<Thing>, public IServiceSink { PC_OBJECT_UNKNOWN ... };
//   Thing* t = new Thing(...);   // nullptr when the pool has none
#pragma once

#include <cstddef>

#include <portcls.h>
#include "kservice/pooltags.h"

template <class T>
class PcObject {
public:
    static void* operator new(size_t size) noexcept { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, TAG_PCCR); }
    static void operator delete(void* p) noexcept {
        if (p) ExFreePoolWithTag(p, TAG_PCCR);
    }
    PcObject() = default;
    PcObject(const PcObject&) = delete;
    PcObject& operator=(const PcObject&) = delete;

protected:
    ULONG AddRefObject() { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG ReleaseObject() {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete static_cast<T*>(this);
        return ULONG(left);
    }

private:
    volatile LONG refs_ = 1;
};

// AddRef and Release of a PcObject for every interface it implements.
#define PC_OBJECT_UNKNOWN                               \
    ULONG AddRef() override { return AddRefObject(); } \
    ULONG Release() override { return ReleaseObject(); }

// Hands out iface with a reference taken.
template <class I>
NTSTATUS PcHandOut(I* iface, PVOID* out) {
    iface->AddRef();
    *out = static_cast<PVOID>(iface);
    return STATUS_SUCCESS;
}
