// The miniports' port binding, registration and control-change event.
#include "ports/miniport_base.h"

#include <portcls.h>
#include "kservice/registry.h"
#include "core/driver_global.h"

namespace {

constexpr WCHAR kAudioFilterClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
constexpr WCHAR kEndpointAssociationName[] = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2";
constexpr WCHAR kEndpointAssociation[] = u"{00000000-0000-0000-0000-000000000000}";
constexpr WCHAR kEndpointFormatName[] = u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3";

ULONG StringBytes(const WCHAR* s) {
    ULONG n = 0;
    while (s[n]) ++n;
    return (n + 1) * sizeof(WCHAR);
}

void SetString(HANDLE key, const WCHAR* name, const WCHAR* value) {
    SetValue(key, name, REG_SZ, value, StringBytes(value));
}

// CLSID, FriendlyName and the "EP\0" sub-keys of one interface category.
// Write failures are skipped: the subdevice works without them.
void WriteInterfaceValues(PDEVICE_OBJECT pdo, const GUID& category, const WCHAR* reference, const WCHAR* friendly,
                          const WAVEFORMATEXTENSIBLE* format) {
    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, reference);
    UNICODE_STRING link{};
    if (!NT_SUCCESS(IoRegisterDeviceInterface(pdo, &category, &ref, &link))) return;
    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key))) {
        SetString(key, u"CLSID", kAudioFilterClsid);
        SetString(key, u"FriendlyName", friendly);
        HANDLE ep = nullptr, zero = nullptr;
        if (NT_SUCCESS(CreateKey(key, u"EP", &ep)) && NT_SUCCESS(CreateKey(ep, u"0", &zero)) && format) {
            SetString(zero, kEndpointAssociationName, kEndpointAssociation);
            ENDPOINT_FORMAT_BLOB blob{0x41, 0, 0x28, *format};
            SetValue(zero, kEndpointFormatName, REG_BINARY, &blob, sizeof blob);
        }
        if (zero) ZwClose(zero);
        if (ep) ZwClose(ep);
        ZwClose(key);
    }
    RtlFreeUnicodeString(&link);
}

}  // namespace

NTSTATUS MiniportBase::BindPort(PPORT port) {
    if (!port) return STATUS_INVALID_PARAMETER;
    ReleasePort();
    port->AddRef();
    port_ = port;
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events_)))) events_ = nullptr;
    if (!NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister_))))
        unregister_ = nullptr;
    return STATUS_SUCCESS;
}

void MiniportBase::ReleasePort() {
    if (events_) events_->Release();
    if (unregister_) unregister_->Release();
    events_ = nullptr;
    unregister_ = nullptr;
    registered_port_ = nullptr;
    if (PPORT port = port_) {
        port_ = nullptr;
        port->Release();
    }
}

NTSTATUS MiniportBase::RegisterSubdevice(CARD_INSTANCE* instance, PUNKNOWN adapter, PUNKNOWN self, REFCLSID portClass,
                                         const SUBDEVICE_NAMES& names) {
    if (!enabled_ || registered_) return STATUS_SUCCESS;
    PDEVICE_OBJECT fdo = instance->Fdo;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s = PcGetPhysicalDeviceObject(fdo, &pdo);
    if (!NT_SUCCESS(s)) return s;
    PPORT port = nullptr;
    s = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(s)) return s;
    // The port's Init calls the miniport's, which binds this port.
    s = port->Init(fdo, nullptr, self, adapter, instance->ResourceList);
    if (NT_SUCCESS(s) && !port_) s = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(s)) {
        RtlStringCbCopyW(name_, sizeof name_, names.Reference);
        WriteInterfaceValues(pdo, KSCATEGORY_AUDIO, name_, names.Friendly, names.DefaultFormat);
        if (names.Render) WriteInterfaceValues(pdo, KSCATEGORY_RENDER, name_, names.Render, names.DefaultFormat);
        if (names.Capture)
            WriteInterfaceValues(pdo, KSCATEGORY_CAPTURE, name_, names.Capture,
                                 names.CaptureFormat ? names.CaptureFormat : names.DefaultFormat);
        s = PcRegisterSubdevice(fdo, name_, port);
    }
    registered_ = NT_SUCCESS(s);
    if (registered_) registered_port_ = port;
    port->Release();  // the port class's registration and the binding hold it
    if (!registered_) ReleasePort();
    return s;
}

NTSTATUS MiniportBase::UnregisterSubdevice(CARD_INSTANCE* instance) {
    if (!registered_) return STATUS_SUCCESS;
    const NTSTATUS s = unregister_ ? unregister_->UnregisterSubdevice(instance->Fdo, registered_port_)
                                   : STATUS_UNSUCCESSFUL;
    registered_ = !NT_SUCCESS(s);
    if (!registered_) ReleasePort();
    return s;
}

void MiniportBase::SignalControlChange(ULONG node) {
    if (!initialised_ || !registered_ || !enabled_ || !events_) return;
    events_->GenerateEventList(&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, node);
}

NTSTATUS MiniportBase::HandleEvent(ULONG verb, PKSEVENT_ENTRY entry) {
    switch (verb) {
        case PCEVENT_VERB_ADD:
            if (!entry || !events_) return STATUS_UNSUCCESSFUL;
            events_->AddEventToEventList(entry);
            return STATUS_SUCCESS;
        case PCEVENT_VERB_REMOVE:
        case PCEVENT_VERB_SUPPORT:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
