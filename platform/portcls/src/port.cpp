// What every port object shares, PcNewPort, and the log of port events.
#include "port.h"

#include <algorithm>

#include "portcls/subdevice.h"
#include "portcls/pc_control.h"

namespace pc {
namespace {

// Takes a port from creation through Init and registration to its end, and raises the events
// enabled on it. state_ guards the order by compare-and-exchange: init needs a fresh port,
// claim_registration an initialised one, and the caller then reports the outcome through
// registration_made. The miniport, service group, name and event list change under lock_, while
// references are dropped after the lock is released. GenerateEventList also appends to a log
// shared by every port, created on first use and kept from then on.
RecordLog<PortEvent>& event_log() {
    static auto* l = new RecordLog<PortEvent>;
    return *l;
}


}  // namespace

Port::Port() { KeInitializeSpinLock(&lock_); }

Port::~Port() {
    release_miniport();
    keep_service_group(nullptr);
}

// The port type's own ids are asked first through port_interface, then the three interfaces shared
// here. An unknown id stores nullptr and adds no reference.
NTSTATUS Port::QueryInterface(REFIID id, PVOID* out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    PVOID found = port_interface(id);
    if (id == IID_IPortEvents) found = static_cast<IPortEvents*>(this);
    if (id == IID_IUnregisterSubdevice) found = static_cast<IUnregisterSubdevice*>(this);
    if (id == IID_IPortClassPort) found = static_cast<IPortClassPort*>(this);
    *out = found;
    if (!found) return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

ULONG Port::Release() {
    const LONG r = InterlockedDecrement(&refs_);
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
}

NTSTATUS Port::init(PDEVICE_OBJECT device, PUNKNOWN unknown_miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
    kernel::require_passive("IPort::Init");
    // One caller wins the step from fresh to initialising; a second or concurrent Init is refused
    // before it touches the miniport.
    if (InterlockedCompareExchange(&state_, initialising, fresh) != fresh) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS st = STATUS_INVALID_PARAMETER;
    IMiniport* miniport = extension_of(device) && unknown_miniport ? query_miniport(unknown_miniport) : nullptr;
    if (miniport) {
        st = init_miniport(miniport, adapter, resources);
        PPCFILTER_DESCRIPTOR filter = nullptr;
        if (NT_SUCCESS(st)) st = miniport->GetDescription(&filter);
        // Success without a descriptor counts as failure, because claim_registration hands filter_
        // on without checking it.
        if (NT_SUCCESS(st) && !filter) st = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(st)) {
            // Written before state_ becomes initialised, the state that lets claim_registration
            // read filter_. The reference from query_miniport moves into miniport_ here.
            device_ = device;
            filter_ = filter;
            miniport_ = miniport;
        } else {
            miniport->Release();
        }
    }
    // A refused Init leaves the port as it was: it may be initialised again.
    InterlockedExchange(&state_, NT_SUCCESS(st) ? initialised : fresh);
    return st;
}

// Reading the pointer and adding the reference are one step under the lock, so release_miniport
// cannot drop the last reference in between. The caller releases the result.
IMiniport* Port::ks_miniport() {
    SpinLockScope g(&lock_);
    auto* m = static_cast<IMiniport*>(miniport_);
    if (m) m->AddRef();
    return m;
}

void Port::release_miniport() {
    IMiniport* m;
    {
        SpinLockScope g(&lock_);  // against ks_miniport taking a reference
        m = static_cast<IMiniport*>(InterlockedExchangePointer(&miniport_, nullptr));
    }
    if (m) m->Release();
}

void Port::keep_service_group(PSERVICEGROUP group) {
    PSERVICEGROUP old;
    {
        SpinLockScope g(&lock_);
        old = service_group_;
        service_group_ = group;
    }
    // Released outside the lock, since the last reference runs the group's destructor, which
    // releases its members in turn.
    if (old) old->Release();
}

PSERVICEGROUP Port::service_group() {
    SpinLockScope g(&lock_);
    if (service_group_) service_group_->AddRef();
    return service_group_;
}

void Port::AddEventToEventList(PKSEVENT_ENTRY entry) {
    if (!entry) return;
    SpinLockScope g(&lock_);
    if (std::find(events_.begin(), events_.end(), entry) == events_.end()) events_.push_back(entry);
}

void Port::ks_remove_event(PKSEVENT_ENTRY entry) {
    SpinLockScope g(&lock_);
    std::erase(events_, entry);
}

// A pin or node is compared only when its flag is set: with pin_event true, pin 1 and node_event
// false, an event on pin 1 is raised whatever its node. A null set raises nothing but is still
// logged, with a zero GUID.
void Port::GenerateEventList(const GUID* set, ULONG id, BOOL pin_event, ULONG pin, BOOL node_event, ULONG node) {
    PortEvent e;
    {
        SpinLockScope g(&lock_);
        e.subdevice = name_;
        // The enabled events of the set and id, on the node and pin named.
        for (PKSEVENT_ENTRY entry : events_) {
            EnabledEvent* ev = enabled_event_of(entry);
            if (!ev || !set || ev->set != *set || ev->id != id) continue;
            if (node_event && ev->node != node) continue;
            if (pin_event && ev->pin != pin) continue;
            raise_event(ev);
        }
    }
    e.set = set ? *set : GUID{};
    e.id = id;
    e.pin_event = pin_event;
    e.pin = pin;
    e.node_event = node_event;
    e.node = node;
    event_log().add(std::move(e));
}

NTSTATUS Port::UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) {
    return unregister_subdevice(device, unknown);
}

// Holds the port in registering until registration_made settles it, so two registrations cannot
// overlap.
NTSTATUS Port::claim_registration(const PCFILTER_DESCRIPTOR** filter) {
    if (InterlockedCompareExchange(&state_, registering, initialised) != initialised)
        return STATUS_INVALID_DEVICE_REQUEST;
    *filter = filter_;
    return STATUS_SUCCESS;
}

// A null name means the registration failed: the port returns to initialised and can be claimed
// again.
void Port::registration_made(PCWSTR name) {
    if (name) {
        SpinLockScope g(&lock_);
        size_t n = 0;
        // Stops one short to leave room for the terminator: were kMaxNameChars 4, "Wave" would be
        // kept as "Wav".
        for (; name[n] && n + 1 < kMaxNameChars; ++n) name_[n] = name[n];
        name_[n] = 0;
    }
    InterlockedExchange(&state_, name ? registered : initialised);
}

void Port::registration_ended() {
    // No transition leads out of ended, so the port can be neither initialised nor registered
    // again.
    InterlockedExchange(&state_, ended);
    {
        SpinLockScope g(&lock_);
        name_[0] = 0;
    }
    release_miniport();
    keep_service_group(nullptr);
}

std::vector<PortEvent> port_event_log() { return event_log().records(); }

void clear_port_event_log() { event_log().clear(); }

}  // namespace pc

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    PPORT port;
    if (ClassId == CLSID_PortWaveCyclic)
        port = pc::new_wave_cyclic_port();
    else if (ClassId == CLSID_PortMidi)
        port = pc::new_midi_port();
    else
        return STATUS_INVALID_PARAMETER;
    // The factories return nullptr when the pool is exhausted; otherwise the port's first
    // reference passes to the caller.
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = port;
    return STATUS_SUCCESS;
}
