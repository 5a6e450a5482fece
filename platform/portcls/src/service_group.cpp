// The port class's service group. A request that arrives while the group
// serves makes it serve once more when done, so no request is lost.
#include <vector>

#include "internal.h"
#include "objects.h"

namespace pc {
namespace {

// Fans one service request out to every member sink. Members are kept under lock_, each with its
// own reference, and RequestService works on a copy of the list so that sinks are called without
// the lock. The group may itself be a member of another, as it also answers for IServiceSink.
class ServiceGroup final : public IServiceGroup, public PoolObject<ServiceGroup> {
public:
    ServiceGroup() { KeInitializeSpinLock(&lock_); }
    ~ServiceGroup() {
        for (PSERVICESINK s : members_) s->Release();
    }

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (!out) return STATUS_INVALID_PARAMETER;
        *out = (id == IID_IUnknown || id == IID_IServiceSink || id == IID_IServiceGroup)
                   ? static_cast<IServiceGroup*>(this)
                   : nullptr;
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(this); }

    NTSTATUS AddMember(PSERVICESINK sink) override {
        if (!sink) return STATUS_INVALID_PARAMETER;
        // The reference is added only once the sink is in the list, so a failed push_back leaves
        // nothing to undo. A sink added twice is held twice and served twice in each pass.
        SpinLockScope g(&lock_);
        try {
            members_.push_back(sink);
        } catch (const std::bad_alloc&) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        sink->AddRef();
        return STATUS_SUCCESS;
    }
    // Drops one entry per call, so a sink added twice needs two removals; an unknown sink is
    // ignored.
    void RemoveMember(PSERVICESINK sink) override {
        PSERVICESINK found = nullptr;
        {
            SpinLockScope g(&lock_);
            for (auto it = members_.begin(); it != members_.end(); ++it)
                if (*it == sink) {
                    found = *it;
                    members_.erase(it);
                    break;
                }
        }
        // Released outside the lock, because this may be the last reference and run the sink's
        // destructor.
        if (found) found->Release();
    }
    void RequestService() override {
        InterlockedExchange(&pending_, 1);
        if (InterlockedCompareExchange(&busy_, 1, 0) != 0) return;
        // Keeps the group alive while its sinks run, as one of them may drop the last outside
        // reference.
        AddRef();
        while (InterlockedExchange(&pending_, 0)) {
            std::vector<PSERVICESINK> now;
            {
                SpinLockScope g(&lock_);
                now = members_;
                // These references keep the copied sinks valid after the lock is left. A sink
                // removed meanwhile can still get this one call, which is why a pin clears its
                // sink's back pointer before RemoveMember.
                for (PSERVICESINK s : now) s->AddRef();
            }
            for (PSERVICESINK s : now) {
                s->RequestService();
                s->Release();
            }
            InterlockedExchange(&busy_, 0);
            // A request that came in after the last pass and found us busy.
            if (!pending_ || InterlockedCompareExchange(&busy_, 1, 0) != 0) break;
        }
        Release();
    }

private:
    KSPIN_LOCK lock_;
    std::vector<PSERVICESINK> members_;  // each holds a reference
    volatile LONG busy_ = 0;
    volatile LONG pending_ = 0;
};

}  // namespace
}  // namespace pc

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    // Aggregation is not supported, so an outer object is refused.
    if (OuterUnknown) return STATUS_INVALID_PARAMETER;
    auto* g = new pc::ServiceGroup;
    if (!g) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = g;
    return STATUS_SUCCESS;
}
