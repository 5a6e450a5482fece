// The part every port object shares: reference counting, QueryInterface,
// Init and its miniport, the service group, the event list, the
// registration state. The port types add their interface and the
// miniport's Init.
#pragma once

#include <vector>

#include "internal.h"
#include "ks_objects.h"
#include "kernel/ke.h"

namespace pc {

class Port : public IPortClassPort, public IPortEvents, public IUnregisterSubdevice, public KsPortSide {
public:
    static void* operator new(size_t n) noexcept { return ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagPort); }
    static void operator delete(void* p) { ExFreePoolWithTag(p, kTagPort); }

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG Release() override;

    void AddEventToEventList(PKSEVENT_ENTRY entry) override;
    void GenerateEventList(const GUID* set, ULONG id, BOOL pin_event, ULONG pin, BOOL node_event,
                           ULONG node) override;
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) override;

    NTSTATUS claim_registration(const PCFILTER_DESCRIPTOR** filter) override;
    void registration_made(PCWSTR name) override;
    void registration_ended() override;
    KsPortSide* ks_side() override { return this; }
    const PCFILTER_DESCRIPTOR* ks_filter() override { return filter_; }
    IMiniport* ks_miniport() override;
    void ks_remove_event(PKSEVENT_ENTRY entry) override;

protected:
    Port();
    virtual ~Port();

    // This object as IUnknown, IPort or the port type's interface; nullptr
    // for any other id.
    virtual PVOID port_interface(REFIID id) = 0;
    // The miniport interface of the port's kind, with a reference, or nullptr.
    virtual IMiniport* query_miniport(PUNKNOWN unknown) = 0;
    // The miniport's Init (miniport: from query_miniport) with this port; a
    // service group it hands back is kept (keep_service_group).
    virtual NTSTATUS init_miniport(IMiniport* miniport, PUNKNOWN adapter, PRESOURCELIST resources) = 0;

    // IPort::Init of every port type.
    NTSTATUS init(PDEVICE_OBJECT device, PUNKNOWN unknown_miniport, PUNKNOWN adapter, PRESOURCELIST resources);
    // Takes over a reference the caller holds (nullptr: none); the one kept
    // before is released.
    void keep_service_group(PSERVICEGROUP group);
    // The kept service group with a reference, or nullptr.
    PSERVICEGROUP service_group();
    // The adapter device of an initialised port, else nullptr.
    PDEVICE_OBJECT device() const { return device_; }

private:
    enum State : LONG { fresh, initialising, initialised, registering, registered, ended };

    void release_miniport();

    LONG refs_ = 1;
    volatile LONG state_ = fresh;
    PDEVICE_OBJECT device_ = nullptr;
    PVOID volatile miniport_ = nullptr;  // the IMiniport, held until the registration ends
    const PCFILTER_DESCRIPTOR* filter_ = nullptr;
    KSPIN_LOCK lock_;  // what follows
    PSERVICEGROUP service_group_ = nullptr;
    WCHAR name_[kMaxNameChars] = {};
    std::vector<PKSEVENT_ENTRY> events_;
};

// A port type: its interface and the interface its miniport must have.
template <class PortInterface, const GUID& PortId, class MiniportInterface, const GUID& MiniportId>
class PortOf : public PortInterface, public Port {
public:
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override { return Port::QueryInterface(id, out); }
    ULONG AddRef() override { return Port::AddRef(); }
    ULONG Release() override { return Port::Release(); }
    NTSTATUS Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                  PRESOURCELIST resources) override {
        return init(device, miniport, adapter, resources);
    }

protected:
    PVOID port_interface(REFIID id) override {
        if (id == IID_IUnknown) return static_cast<IUnknown*>(static_cast<PortInterface*>(this));
        if (id == IID_IPort) return static_cast<IPort*>(this);
        if (id == PortId) return static_cast<PortInterface*>(this);
        return nullptr;
    }
    IMiniport* query_miniport(PUNKNOWN unknown) override {
        PVOID p = nullptr;
        if (!NT_SUCCESS(unknown->QueryInterface(MiniportId, &p)) || !p) return nullptr;
        return static_cast<MiniportInterface*>(p);
    }
    static MiniportInterface* miniport_of(IMiniport* m) { return static_cast<MiniportInterface*>(m); }
};

// The port types (port_wavecyclic.cpp, port_midi.cpp); nullptr without memory.
PPORT new_wave_cyclic_port();
PPORT new_midi_port();

}  // namespace pc
