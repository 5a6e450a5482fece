// The driver's service group.
#include "ports/service_group.h"

namespace {
void ReleaseSink(PVOID data) { (*static_cast<PSERVICESINK*>(data))->Release(); }
}  // namespace

NTSTATUS ServiceGroup::Create(ServiceGroup** group) {
    *group = nullptr;
    REFLIST* members = ListCreate(sizeof(PSERVICESINK));
    if (!members) return STATUS_INSUFFICIENT_RESOURCES;
    auto* g = new ServiceGroup(members);
    if (!g) {
        ListDelete(members);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *group = g;
    return STATUS_SUCCESS;
}

ServiceGroup::~ServiceGroup() {
    while (auto* first = static_cast<PSERVICESINK*>(ListFirstRef(members_))) {
        ListMarkDead(members_, first, ReleaseSink);
        ListRelease(members_, first);  // the search's
        ListRelease(members_, first);  // the member's own
    }
    ListDelete(members_);
}

NTSTATUS ServiceGroup::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IServiceSink || id == IID_IServiceGroup)
        return PcHandOut(static_cast<IServiceGroup*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void ServiceGroup::RequestService() {
    if (InterlockedCompareExchange(&busy_, 1, 0) != 0) return;
    for (auto* m = static_cast<PSERVICESINK*>(ListFirstRef(members_)); m;) {
        (*m)->RequestService();
        auto* next = static_cast<PSERVICESINK*>(ListNextRef(members_, m));
        ListRelease(members_, m);
        m = next;
    }
    InterlockedExchange(&busy_, 0);
}

NTSTATUS ServiceGroup::AddMember(PSERVICESINK sink) {
    auto* element = static_cast<PSERVICESINK*>(ListNewElement(members_));
    if (!element) return STATUS_INSUFFICIENT_RESOURCES;
    sink->AddRef();
    *element = sink;
    ListInsert(members_, element);
    return STATUS_SUCCESS;
}

void ServiceGroup::RemoveMember(PSERVICESINK sink) {
    auto* element = static_cast<PSERVICESINK*>(ListFindByField(members_, 0, sink));
    if (!element) return;
    ListMarkDead(members_, element, ReleaseSink);
    ListRelease(members_, element);  // the search's
    ListRelease(members_, element);  // the member's own
}
