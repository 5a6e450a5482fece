// The MIDI miniport of one MIDI index of a card: its input and output
// port records, registered into the adapter's MIDI slot of its index.
#pragma once

#include "ports/adapter_object.h"
#include "ports/miniport_base.h"
#include "ports/pc_object.h"
#include "ports/service_group.h"

struct CARD_CONTEXT;
struct MIDI_PORT;

class MidiMiniport final : public PcObject<MidiMiniport>, public IMiniportMidi, public MiniportBase {
public:
    static NTSTATUS Create(AdapterObject* adapter, ULONG index, MidiMiniport** out);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    // Port class's own handling of MIDI ranges.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTMIDI port, PSERVICEGROUP* group) override;
    void Service() override {}
    NTSTATUS NewStream(IMiniportMidiStream** stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT format, PSERVICEGROUP* group) override;

    // Registers the subdevice and takes the adapter's slot of its index.
    NTSTATUS Register();
    // Empties the slot and unregisters the subdevice.
    NTSTATUS Unregister();

    // The periodic timer's poll: a running input with data waiting has
    // its service group served (port class then reads).
    void Poll();

    ULONG Index() const { return index_; }
    AdapterObject* Adapter() const { return adapter_; }
    MIDI_PORT* Input() const { return input_; }
    MIDI_PORT* Output() const { return output_; }
    const WCHAR* Name() const { return name_; }
    const WCHAR* ReferenceName() const { return reference_; }
    PSERVICEGROUP Group() const { return group_; }
    const PCFILTER_DESCRIPTOR& Filter() const { return filter_; }

    ~MidiMiniport();

private:
    friend class PcObject<MidiMiniport>;
    MidiMiniport(AdapterObject* adapter, ServiceGroup* group, ULONG index);

    AdapterObject* adapter_;
    ServiceGroup* group_;
    ULONG index_;
    CARD_CONTEXT* card_;
    MIDI_PORT* input_ = nullptr;
    MIDI_PORT* output_ = nullptr;
    WCHAR name_[kSubdeviceNameChars] = {};
    WCHAR reference_[kReferenceNameChars] = {};
    WCHAR inputName_[kSubdeviceNameChars] = {};
    WCHAR outputName_[kSubdeviceNameChars] = {};
    GUID categories_[3] = {};
    PCFILTER_DESCRIPTOR filter_{};
};

// The periodic timer's MIDI service of a card (SetTimerMidiService): polls
// the miniports in the card's adapter slots. The slots change only while
// the card is off the timer or held by it.
void PollCardMidi(CARD_CONTEXT* context);
