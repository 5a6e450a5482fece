// Removal of a card: its interface, its hardware, its ASIO part, its
// context and its instance.
#include "context/context_build.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "kservice/sync.h"
#include "pnp/card_internal.h"
#include "asio/asio_engine.h"
#include "clock/clock.h"
#include "coreif/coreif_buffers.h"
#include "coreif/coreif_device.h"
#include "dma/dma.h"
#include "interrupt/interrupt.h"
#include "ports/card_ports.h"

void StopCard(CARD_INSTANCE* instance) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    CARD_CONTEXT* context = instance->Context;
    if (context) {
        // Engines that hold the card let it go while it still runs.
        AsioCardLeaves(context);
        // The card's TDM outputs leave the bus and their claims go.
        if (context->HwStarted) StopTdmOutputs(context);
        StopCardHardware(context);
        // The DMA engine is stopped: block interrupts queue no DPC any more
        // once an ISR that runs now has finished.
        InterlockedExchange(&context->IntEnabled, 0);
        const KIRQL old = AcquireTimerList(g);
        HoldTimerLocked(context);
        ReleaseTimerList(g, old);
        WaitForDpc(context);
        StopInterrupt(context);
    } else if (instance->Interrupt) {
        IoDisconnectInterrupt(instance->Interrupt);
        instance->Interrupt = nullptr;
    }
    KeFlushQueuedDpcs();
}

void DestroyCardAsio(CARD_INSTANCE* instance) {
    CARD_CONTEXT* context = instance->Context;
    if (context && context->HwStarted) UnregisterCardAsio(context);
    // The last card context takes the ASIO engine list and device with it.
    const ULONG others = CardContextCount() - (context && context->Counted ? 1 : 0);
    if (others == 0) {
        if (g_DriverGlobal->AsioDevice) DeleteAsioEngineList();
        DeleteAsioDevice();
    }
}

void DestroyCardApis(CARD_INSTANCE* instance) {
    UnregisterCardPorts(instance);
    if (!instance->Context) return;
    CoreIfReleaseCard(instance->Context);
    DestroyCardContext(instance->Context);
    instance->Context = nullptr;
}

void FreeCardInstance(CARD_INSTANCE* instance) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    FreeString(&instance->KeyPath);
    if (instance->FpgaSave) ExFreePoolWithTag(instance->FpgaSave, TAG_UNI);
    if (instance->Prev)
        instance->Prev->Next = instance->Next;
    else if (g->FirstInstance == instance)
        g->FirstInstance = instance->Next;
    if (instance->Next) instance->Next->Prev = instance->Prev;
    if (instance->ResourceList) instance->ResourceList->Release();
    if (instance->Adapter) instance->Adapter->Release();
    for (ULONG i = 0; i < instance->MemoryCount; ++i)
        MmUnmapIoSpace(const_cast<ULONG*>(instance->Memory[i]), instance->MemoryLength[i]);
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(instance->Fdo);
    if (h->Instance == instance) h->Instance = nullptr;
    ExFreePoolWithTag(instance, TAG_PCI);
}

void RemoveCardInstance(CARD_INSTANCE* instance) {
    // Handles on the card find no card from here on: a request that holds
    // the device mutex has finished once it is ours.
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(instance->Fdo);
    DeviceMutexLock(TRUE);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&h->Instance), nullptr);
    DeviceMutexLock(FALSE);
    WaitCoreIfUsers(h);
    StopCard(instance);
    DestroyCardAsio(instance);
    DestroyCardApis(instance);
    FreeCardInstance(instance);
}

void RemoveCardInterface(DEVICE_PRIVATE_HEADER* header, BOOLEAN keepState) {
    if (!header->InterfaceName.Buffer) return;
    IoSetDeviceInterfaceState(&header->InterfaceName, FALSE);
    if (!keepState) DeleteStateKey(&header->InterfaceName);
    RtlFreeUnicodeString(&header->InterfaceName);
    header->InterfaceName = UNICODE_STRING{};
}
