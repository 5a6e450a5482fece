// The card's adapter object.
#include "ports/adapter_object.h"

#include "core/card_context.h"
#include "dma/dma.h"
#include "core/driver_global.h"
#include "interrupt/interrupt.h"
#include "pair/pair.h"
#include "ports/midi_miniport.h"

NTSTATUS AdapterObject::Create(CARD_INSTANCE* instance, AdapterObject** adapter) {
    *adapter = nullptr;
    ServiceGroup* group = nullptr;
    const NTSTATUS s = ServiceGroup::Create(&group);
    if (!NT_SUCCESS(s)) return s;
    auto* a = new AdapterObject(instance, group);
    if (!a) {
        group->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *adapter = a;
    return STATUS_SUCCESS;
}

AdapterObject::~AdapterObject() {
    for (ULONG i = 0; i < kAdapterMidiSlots; ++i) SetMidiSlot(i, nullptr);
    group_->Release();
}

NTSTATUS AdapterObject::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IAdapterPowerManagement)
        return PcHandOut(static_cast<IAdapterPowerManagement*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void AdapterObject::SetMidiSlot(ULONG index, MidiMiniport* miniport) {
    if (index >= kAdapterMidiSlots) return;
    if (miniport) miniport->AddRef();
    MidiMiniport* old = midi_[index];
    midi_[index] = miniport;
    if (old) {
        // The periodic timer's DPC polls the slot without a reference: one
        // that read the old miniport ends before it can go.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
        old->Release();
    }
}

void AdapterObject::PowerChangeState(POWER_STATE state) {
    const DEVICE_POWER_STATE to = state.DeviceState;
    if (to == power_ || to < PowerDeviceD0 || to > PowerDeviceD3) return;
    CARD_CONTEXT* context = instance_ ? instance_->Context : nullptr;
    if (context && to == PowerDeviceD0 && power_ >= PowerDeviceD2) {
        context->Resuming = TRUE;
        ++resumes_;
        RestoreAndRestart(context);
        ReleaseTimer(context);
        context->Resuming = FALSE;
    } else if (context && to >= PowerDeviceD2 && power_ < PowerDeviceD2) {
        context->Suspending = TRUE;
        ++suspends_;
        SuspendCardHardware(context);
        KeFlushQueuedDpcs();  // no DPC of the card runs any more
        KeepInputReads(context);
        HoldTimer(context);
        context->Suspending = FALSE;
    }
    power_ = to;
}

NTSTATUS AdapterObject::QueryPowerChangeState(POWER_STATE state) {
    const DEVICE_POWER_STATE s = state.DeviceState;
    return s >= PowerDeviceD0 && s <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AdapterObject::QueryDeviceCapabilities(PDEVICE_CAPABILITIES) { return STATUS_SUCCESS; }
