// The card's MIDI miniports.
#include "ports/midi_miniport.h"

#include "core/card_context.h"
#include <wdm.h>
#include "core/driver_global.h"
#include "ports/card_ports.h"
#include "ports/descriptors.h"
#include "ports/midi_fifo.h"
#include "ports/midi_stream.h"
#include "kservice/sync.h"

namespace {

KSDATARANGE_MUSIC kMusicRange = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT,
    0,
    0,
    0xFFFF};
KSDATARANGE kBusRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
                         KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE kMusicRanges[] = {&kMusicRange.DataRange};
PKSDATARANGE kBusRanges[] = {&kBusRange};


const PCPIN_DESCRIPTOR kPins[4] = {
    MakePin(1, 1, kMusicRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI),
    MakePin(0, 1, kBusRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, nullptr, nullptr),
    MakePin(1, 1, kMusicRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE, &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI),
    MakePin(0, 1, kBusRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, nullptr, nullptr),
};

const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, 2},
};


}  // namespace

MidiMiniport::MidiMiniport(AdapterObject* adapter, ServiceGroup* group, ULONG index)
    : adapter_(adapter), group_(group), index_(index), card_(adapter->Instance()->Context) {
    adapter_->AddRef();
    if (index < card_->NumMidiIn) input_ = &card_->MidiIn[index];
    if (index < card_->NumMidiOut) output_ = &card_->MidiOut[index];
    RtlStringCbPrintfW(reference_, sizeof reference_, u"%s%s%.2X%.2X", u"tavrinzx8", u"_midi_",
                       unsigned(card_->CardNumber), unsigned(index));
    RtlStringCbPrintfW(name_, sizeof name_, u"%s Midi %d", card_->ProductName ? card_->ProductName : u"",
                       int(index + 2 * ULONG(card_->CardNumber) + 1));
    if (input_) WidenName(inputName_, kSubdeviceNameChars, input_->Name);
    if (output_) WidenName(outputName_, kSubdeviceNameChars, output_->Name);
    ULONG categories = 0;
    categories_[categories++] = KSCATEGORY_AUDIO;
    if (output_) categories_[categories++] = KSCATEGORY_RENDER;
    if (input_) categories_[categories++] = KSCATEGORY_CAPTURE;
    filter_ = {PCFILTER_DESCRIPTOR_VERSION, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, kPins, sizeof(PCNODE_DESCRIPTOR),
               0, nullptr, 2, kConnections, categories, categories_};
}

MidiMiniport::~MidiMiniport() {
    group_->Release();
    adapter_->Release();
}

NTSTATUS MidiMiniport::Create(AdapterObject* adapter, ULONG index, MidiMiniport** out) {
    *out = nullptr;
    ServiceGroup* group = nullptr;
    const NTSTATUS s = ServiceGroup::Create(&group);
    if (!NT_SUCCESS(s)) return s;
    auto* m = new MidiMiniport(adapter, group, index);
    if (!m) {
        group->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = m;
    return STATUS_SUCCESS;
}

NTSTATUS MidiMiniport::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportMidi)
        return PcHandOut(static_cast<IMiniportMidi*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    if (!description) return STATUS_INVALID_PARAMETER;
    *description = &filter_;
    return STATUS_SUCCESS;
}

NTSTATUS MidiMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP* group) {
    if (group) *group = nullptr;
    const NTSTATUS s = BindPort(port);
    if (NT_SUCCESS(s)) MarkInitialised();
    return s;
}

NTSTATUS MidiMiniport::NewStream(IMiniportMidiStream** stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN capture,
                                 PKSDATAFORMAT, PSERVICEGROUP* group) {
    if (group) *group = nullptr;
    if (!stream) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    if (!(capture ? input_ : output_)) return STATUS_INVALID_DEVICE_REQUEST;
    MidiStream* s = nullptr;
    const NTSTATUS status = MidiStream::Create(this, capture, &s);
    if (!NT_SUCCESS(status)) return status;
    *stream = s;
    if (capture && group) {
        group_->AddRef();
        *group = group_;
    }
    return STATUS_SUCCESS;
}

void MidiMiniport::Poll() {
    if (!input_ || LoadWord(&input_->State) != MIDI_RUNNING || !MidiReceiveAvailable(card_, input_)) return;
    group_->AddRef();
    group_->RequestService();
    group_->Release();
}

void PollCardMidi(CARD_CONTEXT* context) {
    AdapterObject* adapter = context ? CardAdapter(context->Instance) : nullptr;
    if (!adapter) return;
    for (ULONG i = 0; i < kAdapterMidiSlots; ++i)
        if (MidiMiniport* m = adapter->MidiSlot(i)) m->Poll();
}

NTSTATUS MidiMiniport::Register() {
    const SUBDEVICE_NAMES names{reference_, name_, output_ ? outputName_ : nullptr, input_ ? inputName_ : nullptr,
                                nullptr};
    const NTSTATUS s = RegisterSubdevice(adapter_->Instance(), static_cast<IAdapterPowerManagement*>(adapter_),
                                         static_cast<IMiniportMidi*>(this), CLSID_PortMidi, names);
    if (NT_SUCCESS(s) && Registered()) adapter_->SetMidiSlot(index_, this);
    return s;
}

NTSTATUS MidiMiniport::Unregister() {
    AddRef();  // the slot's and the port's references go below
    if (adapter_->MidiSlot(index_) == this) adapter_->SetMidiSlot(index_, nullptr);
    const NTSTATUS s = UnregisterSubdevice(adapter_->Instance());
    Release();
    return s;
}
