// Reference counting and pool allocation of the port class's own objects.
#pragma once

#include "kernel/ex.h"
#include "kernel/ke.h"
#include "portcls/ports.h"

namespace pc {

constexpr ULONG kTagStream = kernel::pool_tag("PcSt");

// Objects from non-paged pool (new gives nullptr without memory), freed
// with their last reference.
template <class T>
class PoolObject {
public:
    static void* operator new(size_t n) noexcept { return ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagStream); }
    static void operator delete(void* p) { ExFreePoolWithTag(p, kTagStream); }

protected:
    ULONG add_ref() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG release(T* self) {
        const LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete self;
        return static_cast<ULONG>(r);
    }

private:
    LONG refs_ = 1;
};

// Holds a spin lock for a scope.
class SpinLockScope {
public:
    explicit SpinLockScope(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
    ~SpinLockScope() { KeReleaseSpinLock(lock_, old_); }
    SpinLockScope(const SpinLockScope&) = delete;
    SpinLockScope& operator=(const SpinLockScope&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// The stream-side objects (dma_channel.cpp).
NTSTATUS new_master_dma_channel(PDEVICE_OBJECT device, PDMACHANNEL* out, ULONG maximum, BOOLEAN dma64);

}  // namespace pc
