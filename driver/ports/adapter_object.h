// The card's adapter object: the power management port class asks for, a
// service group, and the two MIDI slots the periodic timer polls.
#pragma once

#include "ports/pc_object.h"
#include "ports/service_group.h"
#include <portcls.h>

struct CARD_INSTANCE;
class MidiMiniport;

constexpr ULONG kAdapterMidiSlots = 2;

class AdapterObject final : public PcObject<AdapterObject>, public IAdapterPowerManagement {
public:
    // STATUS_INSUFFICIENT_RESOURCES without memory; *adapter holds one reference.
    static NTSTATUS Create(CARD_INSTANCE* instance, AdapterObject** adapter);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    // D0..D3 only; a change to D0 from D2/D3 resumes the card, one to D2/D3
    // suspends it; the state is recorded in any case.
    void PowerChangeState(POWER_STATE state) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override;

    CARD_INSTANCE* Instance() const { return instance_; }
    // The card goes: power changes from here on only record the state.
    void Detach() { instance_ = nullptr; }
    DEVICE_POWER_STATE PowerState() const { return power_; }
    // How often the card's hardware was suspended and resumed.
    ULONG Suspends() const { return suspends_; }
    ULONG Resumes() const { return resumes_; }
    PSERVICEGROUP Group() const { return group_; }
    // A registered MIDI miniport goes into its slot (the slot's reference);
    // one that was there is released. nullptr empties the slot.
    void SetMidiSlot(ULONG index, MidiMiniport* miniport);
    MidiMiniport* MidiSlot(ULONG index) const { return index < kAdapterMidiSlots ? midi_[index] : nullptr; }

    ~AdapterObject();

private:
    friend class PcObject<AdapterObject>;
    AdapterObject(CARD_INSTANCE* instance, ServiceGroup* group) : instance_(instance), group_(group) {}

    CARD_INSTANCE* instance_;
    ServiceGroup* group_;
    DEVICE_POWER_STATE power_ = PowerDeviceD0;
    MidiMiniport* midi_[kAdapterMidiSlots] = {};
    ULONG suspends_ = 0;
    ULONG resumes_ = 0;
};
