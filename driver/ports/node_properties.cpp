// Node, filter and pin properties of the wave subdevices.
#include "ports/node_properties.h"

#include <cstring>

#include "ports/private_control.h"
#include "ports/wave_miniport.h"

namespace {

constexpr ULONG kAccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;              // 0x201
constexpr ULONG kAccessAll = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x203

const GUID kComponentGuid = {0xF54E9431, 0x5371, 0x4679, {0xB6, 0x41, 0x54, 0x98, 0x27, 0x23, 0x0A, 0xB3}};

// The subdevice's private control interface (a reference held while it lives).
struct Control {
    explicit Control(PUNKNOWN target) {
        if (!target || !NT_SUCCESS(target->QueryInterface(IID_IWavePrivateControl, reinterpret_cast<PVOID*>(&c))))
            c = nullptr;
    }
    ~Control() {
        if (c) c->Release();
    }
    IWavePrivateControl* c = nullptr;
};

template <class T>
void Put(PPCPROPERTY_REQUEST r, const T& value) {
    std::memcpy(r->Value, &value, sizeof value);
    r->ValueSize = sizeof value;
}

// Basic support answered with the access flags and a type alone: 4 bytes
// give the flags, 40 or more the description.
NTSTATUS SimpleSupport(PPCPROPERTY_REQUEST r, ULONG access, ULONG vt) {
    if (r->ValueSize == 0) {
        r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION d{access, sizeof(KSPROPERTY_DESCRIPTION), {KSPROPTYPESETID_General, vt, 0}, 0, 0};
        Put(r, d);
        return STATUS_SUCCESS;
    }
    if (r->ValueSize >= sizeof(ULONG)) {
        Put(r, access);
        return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ComponentId(PPCPROPERTY_REQUEST r, IWavePrivateControl* c) {
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (r->ValueSize == 0) {
            r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (r->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        Put(r, kAccessGetBasic);
        return STATUS_SUCCESS;
    }
    if (!(r->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    if (r->ValueSize < sizeof(KSCOMPONENTID)) {
        r->ValueSize = sizeof(KSCOMPONENTID);
        return STATUS_BUFFER_OVERFLOW;
    }
    KSCOMPONENTID id{};
    id.Manufacturer = {0xD5A47FA7u + kMmregManufacturerId, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    id.Product = {0xE36DC2ACu + c->GetProductId(), 0x6D9A, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    id.Component = kComponentGuid;
    id.Name = GUID{};
    id.Version = 4;
    id.Revision = 0x36;
    Put(r, id);
    return STATUS_SUCCESS;
}

// The pin's PCM ranges as they stand: its channel count, 8 to 32 bits,
// the present rate range; the render pin has the WAVEFORMATEX and the
// DirectSound range, the capture pin the WAVEFORMATEX range.
NTSTATUS ConstrainedRanges(PPCPROPERTY_REQUEST r, IWavePrivateControl* c) {
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return SimpleSupport(r, kAccessGetBasic, VT_I4);
    if (!(r->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    if (r->InstanceSize < sizeof(ULONG) || !r->Instance) return STATUS_INVALID_PARAMETER;
    ULONG pin = 0;
    std::memcpy(&pin, r->Instance, sizeof pin);
    if (pin != WAVE_PIN_RENDER && pin != WAVE_PIN_CAPTURE) return STATUS_INVALID_PARAMETER;
    const ULONG count = pin == WAVE_PIN_RENDER ? 2 : 1;
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(KSDATARANGE_AUDIO);
    if (r->ValueSize == 0) {
        r->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize == sizeof(ULONG)) {
        Put(r, size);
        return STATUS_SUCCESS;
    }
    if (r->ValueSize < sizeof(KSMULTIPLE_ITEM)) return STATUS_BUFFER_TOO_SMALL;
    const KSMULTIPLE_ITEM header{size, count};
    if (r->ValueSize < size) {
        Put(r, header);
        return STATUS_SUCCESS;
    }
    ULONG lo = 0, hi = 0;
    c->GetPinRateRange(pin, &lo, &hi);
    auto* out = static_cast<UCHAR*>(r->Value);
    std::memcpy(out, &header, sizeof header);
    const GUID* specifiers[2] = {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND};
    for (ULONG i = 0; i < count; ++i) {
        KSDATARANGE_AUDIO a{};
        a.DataRange = {sizeof a, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, *specifiers[i]};
        a.MaximumChannels = c->GetPinChannels(pin);
        a.MinimumBitsPerSample = 8;
        a.MaximumBitsPerSample = 32;
        a.MinimumSampleFrequency = lo;
        a.MaximumSampleFrequency = hi;
        std::memcpy(out + sizeof header + i * sizeof a, &a, sizeof a);
    }
    r->ValueSize = size;
    return STATUS_SUCCESS;
}

// Basic support of a per-channel property: one stepped range per channel.
NTSTATUS SteppedSupport(PPCPROPERTY_REQUEST r, ULONG channels, LONG lo, LONG hi, ULONG step) {
    const ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                       channels * sizeof(KSPROPERTY_STEPPING_LONG);
    if (r->ValueSize == 0) {
        r->ValueSize = full;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize == sizeof(ULONG)) {
        Put(r, kAccessAll);
        return STATUS_SUCCESS;
    }
    if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) return STATUS_BUFFER_TOO_SMALL;
    const KSPROPERTY_DESCRIPTION d{kAccessAll, full, {KSPROPTYPESETID_General, VT_I4, 0}, 1, 0};
    if (r->ValueSize < full) {
        Put(r, d);
        return STATUS_SUCCESS;
    }
    auto* out = static_cast<UCHAR*>(r->Value);
    std::memcpy(out, &d, sizeof d);
    const KSPROPERTY_MEMBERSHEADER m{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), channels,
                                     KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    std::memcpy(out + sizeof d, &m, sizeof m);
    const KSPROPERTY_STEPPING_LONG range{step, 0, {lo, hi}};
    for (ULONG i = 0; i < channels; ++i) std::memcpy(out + sizeof d + sizeof m + i * sizeof range, &range, sizeof range);
    r->ValueSize = full;
    return STATUS_SUCCESS;
}

bool ReadChannel(PPCPROPERTY_REQUEST r, LONG* channel) {
    if (!r->Instance || r->InstanceSize < sizeof(LONG)) return false;
    std::memcpy(channel, r->Instance, sizeof *channel);
    return true;
}

// Volume and mute: get and set per channel, basic support.
NTSTATUS Level(PPCPROPERTY_REQUEST r, IWavePrivateControl* c, bool mute) {
    const ULONG node = r->Node;
    const bool volumeNode = node == WAVE_NODE_VOLUME || node == WAVE_NODE_LINE_IN_VOLUME;
    if (mute ? node != WAVE_NODE_MUTE : !volumeNode) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG channels = c->GetPinChannels(node == WAVE_NODE_LINE_IN_VOLUME ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER);
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        LONG lo = 0, hi = 1;
        ULONG step = 1;
        if (!mute && !NT_SUCCESS(c->GetVolumeRange(node, &lo, &hi, &step))) return STATUS_INVALID_PARAMETER;
        return SteppedSupport(r, channels, lo, hi, step);
    }
    LONG channel = 0;
    if (!ReadChannel(r, &channel)) return STATUS_INVALID_PARAMETER;
    if (r->Verb & KSPROPERTY_TYPE_GET) {
        if (r->ValueSize < sizeof(LONG)) {
            const bool empty = r->ValueSize == 0;
            r->ValueSize = sizeof(LONG);
            return empty ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        LONG value = 0;
        const NTSTATUS st = mute ? c->GetMute(node, channel, &value) : c->GetVolume(node, channel, &value);
        if (!NT_SUCCESS(st)) return st;
        Put(r, value);
        return STATUS_SUCCESS;
    }
    if (r->Verb & KSPROPERTY_TYPE_SET) {
        if (r->ValueSize < sizeof(LONG)) return STATUS_BUFFER_TOO_SMALL;
        LONG value = 0;
        std::memcpy(&value, r->Value, sizeof value);
        return mute ? c->SetMute(node, channel, value) : c->SetVolume(node, channel, value);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CpuResources(PPCPROPERTY_REQUEST r) {
    if (r->Node != WAVE_NODE_VOLUME && r->Node != WAVE_NODE_MUTE && r->Node != WAVE_NODE_LINE_IN_VOLUME)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return SimpleSupport(r, kAccessGetBasic, VT_I4);
    if (!(r->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    if (r->ValueSize < sizeof(LONG)) {
        const bool empty = r->ValueSize == 0;
        r->ValueSize = sizeof(LONG);
        return empty ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    Put(r, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kAccessAll, WaveNodePropertyHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kAccessGetBasic, WaveNodePropertyHandler},
};
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kAccessAll, WaveNodePropertyHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kAccessGetBasic, WaveNodePropertyHandler},
};
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kAccessGetBasic, WaveNodePropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, kAccessGetBasic, WaveNodePropertyHandler},
};
const PCEVENT_ITEM kNodeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, WaveNodeEventHandler},
};

}  // namespace

const PCAUTOMATION_TABLE kWaveVolumeNodeAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kVolumeProperties, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 1,
    kNodeEvents, 0};
const PCAUTOMATION_TABLE kWaveMuteNodeAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kMuteProperties, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 1,
    kNodeEvents, 0};
const PCAUTOMATION_TABLE kWaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 0,
    nullptr, 0};

NTSTATUS WaveNodePropertyHandler(PPCPROPERTY_REQUEST r) {
    if (!r || !r->PropertyItem || !r->PropertyItem->Set) return STATUS_INVALID_PARAMETER;
    if (r->ValueSize && !r->Value) return STATUS_INVALID_PARAMETER;
    Control control(r->MajorTarget);
    IWavePrivateControl* c = control.c;
    if (!c) return STATUS_INVALID_DEVICE_REQUEST;
    const GUID& set = *r->PropertyItem->Set;
    const ULONG id = r->PropertyItem->Id;
    if (set == KSPROPSETID_General && id == KSPROPERTY_GENERAL_COMPONENTID) return ComponentId(r, c);
    if (set == KSPROPSETID_Pin && id == KSPROPERTY_PIN_CONSTRAINEDDATARANGES) return ConstrainedRanges(r, c);
    if (set == KSPROPSETID_Audio) {
        if (id == KSPROPERTY_AUDIO_VOLUMELEVEL) return Level(r, c, false);
        if (id == KSPROPERTY_AUDIO_MUTE) return Level(r, c, true);
        if (id == KSPROPERTY_AUDIO_CPU_RESOURCES) return CpuResources(r);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS WaveNodeEventHandler(PPCEVENT_REQUEST r) {
    if (!r) return STATUS_INVALID_PARAMETER;
    Control control(r->MajorTarget);
    if (!control.c) return STATUS_UNSUCCESSFUL;
    return static_cast<WaveMiniport*>(control.c)->HandleEvent(r->Verb, r->EventEntry);
}
