// The MIDI port: Notify without a group asks the group the miniport handed
// back at Init, or the one registered since.
#include "port.h"

namespace pc {
namespace {

class MidiPort final : public PortOf<IPortMidi, IID_IPortMidi, IMiniportMidi, IID_IMiniportMidi> {
public:
    void Notify(PSERVICEGROUP group) override {
        if (group) {
            group->RequestService();
        } else if (PSERVICEGROUP kept = service_group()) {
            kept->RequestService();
            kept->Release();
        }
    }
    void RegisterServiceGroup(PSERVICEGROUP group) override {
        if (group) group->AddRef();
        keep_service_group(group);
    }

    NTSTATUS ks_new_pin(IMiniport* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                        KsPin** out) override {
        return new_midi_pin(miniport_of(miniport), pin, capture, format, out);
    }

protected:
    NTSTATUS init_miniport(IMiniport* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        PSERVICEGROUP group = nullptr;
        const NTSTATUS st = miniport_of(miniport)->Init(adapter, resources, this, &group);
        // The group comes with a reference; a failed Init hands back none.
        if (NT_SUCCESS(st) && group) keep_service_group(group);
        return st;
    }
};

}  // namespace

PPORT new_midi_port() { return new MidiPort; }

}  // namespace pc
