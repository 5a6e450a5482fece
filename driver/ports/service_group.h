// The driver's own service group: a list of service sinks that
// RequestService serves in order, never re-entered.
#pragma once

#include "kservice/reflist.h"
#include "ports/pc_object.h"
#include <portcls.h>

class ServiceGroup final : public PcObject<ServiceGroup>, public IServiceGroup {
public:
    // STATUS_INSUFFICIENT_RESOURCES without memory; *group holds one reference.
    static NTSTATUS Create(ServiceGroup** group);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    void RequestService() override;
    NTSTATUS AddMember(PSERVICESINK sink) override;
    void RemoveMember(PSERVICESINK sink) override;

    ~ServiceGroup();

private:
    friend class PcObject<ServiceGroup>;
    explicit ServiceGroup(REFLIST* members) : members_(members) {}

    REFLIST* members_;  // elements: PSERVICESINK, each holding a reference
    volatile LONG busy_ = 0;
};
