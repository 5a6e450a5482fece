// StartDevice: the card instance, its resources and the start-up sequence
// with its recorded outcome.
#include <cstring>

#include "context/context_build.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "kservice/registry.h"
#include "pnp/card_internal.h"
#include "asio/asio_engine.h"
#include "dma/dma.h"
#include "hardware/hardware.h"
#include "interrupt/interrupt.h"
#include "ports/card_ports.h"

namespace {

DEVICE_PRIVATE_HEADER* HeaderOf(CARD_INSTANCE* instance) { return PrivateHeader(instance->Fdo); }

// After a start step: its result as InitMinor (and the context's start result).
void RecordStep(CARD_INSTANCE* instance, LONG result) {
    DEVICE_PRIVATE_HEADER* h = HeaderOf(instance);
    h->InitState.InitMinor = result;
    h->InitState.InitStage++;
    h->InitState.CardId = instance->CardNumber;
    if (instance->Context) instance->Context->StartResult = result;
}

}  // namespace

ULONG CardInstanceCount() {
    ULONG n = 0;
    for (CARD_INSTANCE* i = g_DriverGlobal->FirstInstance; i; i = i->Next) ++n;
    return n;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP, IResourceList* ResourceList) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    if (!NT_SUCCESS(KeWaitForSingleObject(&g->StartDeviceMutex, Executive, KernelMode, FALSE, nullptr)))
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = CreateNewCardInstance(DeviceObject, ResourceList);
    KeReleaseMutex(&g->StartDeviceMutex, FALSE);
    return s;
}

NTSTATUS CreateCardInstance(DEVICE_PRIVATE_HEADER* header, PDEVICE_OBJECT fdo, CARD_INSTANCE** out) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    *out = nullptr;
    // Card numbers index the eight settings blocks: a ninth is never given out.
    if (CardInstanceCount() >= kMaxCardInstances) return STATUS_UNSUCCESSFUL;
    auto* instance = static_cast<CARD_INSTANCE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CARD_INSTANCE), TAG_PCI));
    if (!instance) return STATUS_NO_MEMORY;
    // The lowest free number: the list is sorted, so it is the first
    // position whose instance has a higher number.
    LONG number = 0;
    CARD_INSTANCE* before = nullptr;  // the instance the new one follows
    for (CARD_INSTANCE* i = g->FirstInstance; i && i->CardNumber == number; i = i->Next) {
        before = i;
        ++number;
    }
    instance->CardNumber = number;
    instance->Fdo = fdo;
    instance->Prev = before;
    instance->Next = before ? before->Next : g->FirstInstance;
    if (instance->Next) instance->Next->Prev = instance;
    if (before)
        before->Next = instance;
    else
        g->FirstInstance = instance;

    WCHAR text[16];
    RtlStringCchPrintfW(text, 16, u"\\card%d", number);
    NTSTATUS s = ComposeName(g->ParametersBuffer, text, 255, &instance->KeyPath);
    HANDLE key = nullptr;
    if (NT_SUCCESS(s)) s = CreateKey(nullptr, instance->KeyPath.Buffer, &key);
    if (!NT_SUCCESS(s)) {
        FreeCardInstance(instance);
        return s;
    }
    ZwClose(key);
    header->PrivateFlag = 0;
    header->DeviceType = kCoreIfDeviceType;
    header->Lock = nullptr;  // the core-interface handler takes the device mutex itself
    header->Handler = CoreIfDeviceControl;
    header->Instance = instance;
    *out = instance;
    return STATUS_SUCCESS;
}

NTSTATUS CheckPnpResources(CARD_INSTANCE* instance, PRESOURCELIST resources) {
    const ULONG memories = resources->NumberOfEntriesOfType(CmResourceTypeMemory);
    if (resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) != 1 || memories < 1 || memories > 2 ||
        resources->NumberOfEntriesOfType(CmResourceTypePort) != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    for (ULONG i = 0; i < memories; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR m = resources->FindTranslatedEntry(CmResourceTypeMemory, i);
        auto* base = static_cast<volatile ULONG*>(MmMapIoSpace(m->u.Memory.Start, m->u.Memory.Length, MmNonCached));
        if (!base) return STATUS_INVALID_ADDRESS;
        instance->Memory[i] = base;
        instance->MemoryLength[i] = m->u.Memory.Length;
        instance->MemoryFlags[i] = m->Flags;
        instance->MemoryCount = i + 1;
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR irq = resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
    instance->InterruptVector = irq->u.Interrupt.Vector;
    instance->InterruptLevel = irq->u.Interrupt.Level;
    instance->InterruptAffinity = irq->u.Interrupt.Affinity;
    instance->InterruptFlags = irq->Flags;
    return STATUS_SUCCESS;
}

NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT fdo, PRESOURCELIST resources) {
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(fdo);
    CARD_INSTANCE* instance = nullptr;
    NTSTATUS s = CreateCardInstance(h, fdo, &instance);
    if (!NT_SUCCESS(s)) {
        RecordFailure(h, s, MSG_CREATE_INSTANCE_FAILED);
        return s;
    }
    h->InitState.InitStage++;
    s = CheckPnpResources(instance, resources);
    if (!NT_SUCCESS(s)) {
        RecordFailure(h, s, MSG_INVALID_RESOURCES);
        return s;
    }
    h->InitState.InitStage++;
    h->InitState.CardId = instance->CardNumber;
    resources->AddRef();
    instance->ResourceList = resources;
    return InitAndStartCardInstance(instance);
}

NTSTATUS InitAndStartCardInstance(CARD_INSTANCE* instance) {
    DEVICE_PRIVATE_HEADER* h = HeaderOf(instance);
    LONG result = START_OK;
    // 1. The card context.
    const CARD_RESOURCES res = CardResourcesOf(instance);
    CARD_CONTEXT* previous = instance->Prev ? instance->Prev->Context : nullptr;
    CARD_CONTEXT* next = instance->Next ? instance->Next->Context : nullptr;
    CARD_CONTEXT* context = nullptr;
    const int built = InitOsIndependent(&context, previous, next, instance->CardNumber, &res, instance);
    instance->Context = context;
    RecordStep(instance, START_OK);
    if (!built) {
        RecordFailure(h, STATUS_NO_MEMORY, MSG_INIT_OS_FAILED);
        return STATUS_NO_MEMORY;
    }
    // 2. The identity with the card's build word.
    h->InitState.ProductInfo = context->ProductInfo;
    HANDLE state = nullptr;
    if (h->InterfaceName.Buffer && NT_SUCCESS(OpenStateKey(&h->InterfaceName, &state))) {
        SetValue(state, u"ProductInfo", REG_BINARY, &context->ProductInfo, sizeof context->ProductInfo);
        ZwClose(state);
    }
    SetStatusLights(context, LIGHTS_STARTING);
    // 3. Firmware check.
    const LONG ident = h->InitState.IdentResult;
    if (!context->AcceptAnyRevId && (ident == 2 || ident == 3 || ident == 7 || context->ForceFwUpload)) {
        result = START_INVALID_FPGA;
        RecordStep(instance, result);
    }
    // 4. Audio.
    const NTSTATUS s = InitAudio(instance, &result);
    if (!NT_SUCCESS(s)) return s;
    // 5. Started.
    instance->PnpFlags |= PNP_STARTED;
    if (result == START_INVALID_FPGA) {
        h->InitState.InitMsg = MSG_INVALID_FPGA;
    } else {
        SetStatusLights(context, LIGHTS_RUNNING);
        h->InitState.InitMsg = MSG_START_OK;
    }
    h->InitState.InitMajor = 0;
    WriteInitState(h);
    return STATUS_SUCCESS;
}

NTSTATUS InitAudio(CARD_INSTANCE* instance, LONG* result) {
    DEVICE_PRIVATE_HEADER* h = HeaderOf(instance);
    CARD_CONTEXT* context = instance->Context;
    // 1. The periodic timer leaves the card alone until its interrupt runs.
    HoldTimer(context);
    // 2. The hardware.
    if (*result != START_INVALID_FPGA) {
        const LONG r = StartCard(context);
        if (r == START_OK) {
            const BOOLEAN midi = MidiHardwarePresent(context);
            context->NumMidiIn = context->NumMidiOut = midi ? 2 : 0;
        }
        context->HwStarted = r == START_OK;
        *result = r;
        RecordStep(instance, r);
        if (r != START_OK && r != START_INVALID_FPGA) {
            RecordFailure(h, STATUS_UNSUCCESSFUL, MSG_START_CARD_FAILED);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // 3. ASIO and the Windows devices.
    const NTSTATUS apis = InitAudioAPIs(instance, result);
    RecordStep(instance, *result);
    if (!NT_SUCCESS(apis)) {
        RecordFailure(h, apis, MSG_AUDIO_APIS_FAILED);
        return apis;
    }
    // 4. A card in firmware-update-only mode has no DMA, interrupt or ASIO.
    if (*result == START_INVALID_FPGA) return STATUS_SUCCESS;
    // 5. The interrupt.
    const NTSTATUS irq = StartInterrupt(instance, result);
    RecordStep(instance, *result);
    if (!NT_SUCCESS(irq)) {
        UnregisterCardPorts(instance);
        RecordFailure(h, irq, MSG_START_INTERRUPT_FAILED);
        return irq;
    }
    return STATUS_SUCCESS;
}

NTSTATUS InitAudioAPIs(CARD_INSTANCE* instance, LONG* result) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    CARD_CONTEXT* context = instance->Context;
    NTSTATUS status = STATUS_SUCCESS;
    if (*result == START_OK) {
        bool ok = true;
        if (!g->AsioDevice) ok = NT_SUCCESS(CreateAsioEngineList()) && NT_SUCCESS(CreateAsioDevice());
        if (ok) ok = RegisterCardAsio(context) == 1;
        if (!ok) {
            *result = START_NO_ASIO;
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (*result == START_INVALID_FPGA) context->NumMidiIn = context->NumMidiOut = 2;
    const NTSTATUS ports = RegisterCardPorts(instance);
    if (!NT_SUCCESS(ports)) {
        *result = START_NO_SUBDEVICES;
        status = ports;
    }
    // A failed start leaves no subdevice for Windows to show.
    if (!NT_SUCCESS(status)) UnregisterCardPorts(instance);
    return status;
}

NTSTATUS StartInterrupt(CARD_INSTANCE* instance, LONG* result) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    CARD_CONTEXT* context = instance->Context;
    KeInitializeSpinLock(&instance->InterruptSpinLock);
    const KIRQL level = static_cast<KIRQL>(instance->InterruptLevel);
    NTSTATUS s = IoConnectInterrupt(&instance->Interrupt, CardIsr, instance, &instance->InterruptSpinLock,
                                    instance->InterruptVector, level, level, LevelSensitive, TRUE,
                                    instance->InterruptAffinity, FALSE);
    if (!NT_SUCCESS(s)) instance->Interrupt = nullptr;
    if (!NT_SUCCESS(s)) {
        *result = START_NO_INTERRUPT_CONNECT;
        return s == STATUS_INVALID_PARAMETER ? STATUS_DEVICE_CONFIGURATION_ERROR : s;
    }
    auto** entry = static_cast<CARD_CONTEXT**>(ListNewElement(g->TimerList));
    if (entry) {
        *entry = context;
        const KIRQL old = AcquireTimerList(g);
        ListInsert(g->TimerList, entry);
        instance->OnTimerList = TRUE;
        ReleaseTimerList(g, old);
    }
    ReleaseTimer(context);
    LONG r = TestInterrupt(context);
    if (context->IgnoreHwErrors) r = START_OK;
    *result = r;
    return r == START_OK ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
