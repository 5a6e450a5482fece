// The driver-wide ASIO device list: one device per channel pair of every
// started card, inputs then outputs over the card's I/O blocks.
#include "asio/asio_engine.h"
#include "asio/asio_internal.h"

namespace {

REFLIST* g_Devices;
KSPIN_LOCK g_DevicesLock;  // creation and deletion of the list, numbering
bool g_LockReady;

void EnsureLock() {
    if (!g_LockReady) {
        KeInitializeSpinLock(&g_DevicesLock);
        g_LockReady = true;
    }
}

// The lowest even first channel that no device of the direction uses, so
// a card that comes back never shares numbers with the others.
ULONG FreeFirstChannel(ULONG isInput) {
    for (ULONG candidate = 0;; candidate += 2) {
        bool used = false;
        for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
            used = used || (d->IsInput == isInput && d->FirstChannel == candidate);
        if (!used) return candidate;
    }
}

}  // namespace

LONG AsioSampleType(BOOLEAN isFloat, ULONG containerBytes, ULONG validBits, BOOLEAN rightJustified) {
    if (isFloat) return containerBytes == 4 ? 19 : containerBytes == 8 ? 20 : -1;
    if (rightJustified) {
        if (containerBytes != 4) return -1;
        switch (validBits) {
            case 16: return 24;
            case 18: return 25;
            case 20: return 26;
            case 24: return 27;
            case 32: return 18;
            default: return -1;
        }
    }
    if (validBits == 32) return 18;
    if (validBits == 16 && containerBytes == 2) return 16;
    if (validBits == 18 || validBits == 20 || validBits == 24) {
        if (containerBytes == 3) return 17;
        if (containerBytes == 4) return 18;
    }
    return -1;
}

LONG RegisterCardAsio(CARD_CONTEXT* context) {
    EnsureLock();
    if (!g_Devices) return 0;
    UnregisterCardAsio(context);  // a card that registers again keeps one set
    ULONG index = 0;
    for (ULONG isInput = 1;; isInput = 0) {
        const ULONG direction = isInput ? PAIR_INPUT : PAIR_OUTPUT;
        for (ULONG i = 0;; ++i) {
            CHANNEL_PAIR* pair = FindPair(context, direction, i);
            if (!pair) break;
            auto* d = static_cast<ASIO_DEVICE*>(ListNewElement(g_Devices));
            if (!d) {
                UnregisterCardAsio(context);
                return 0;
            }
            const FUNCTION_BLOCK* block = pair->Block;
            const ULONG bytes = block ? block->Caps.BytesPerSample : 4;
            const ULONG bits = block ? block->Caps.ValidBits : 24;
            d->Card = context;
            d->Pair = pair;
            d->IsInput = isInput;
            d->DeviceId = ASIO_DEVICE_ID_BASE | ((context->FirstPairNumber + index++) & 0xFFFF);
            d->SampleType = AsioSampleType(FALSE, bytes, bits, TRUE);
            d->ContainerBytes = bytes;
            d->Four = 4;
            d->FirstChannel = FreeFirstChannel(isInput);
            ListInsert(g_Devices, d);  // the creator's reference goes at the removal
        }
        if (!isInput) break;
    }
    return 1;
}

void UnregisterCardAsio(CARD_CONTEXT* context) {
    if (!g_Devices) return;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d;) {
        ASIO_DEVICE* next = AsioNextDevice(d, false);
        if (d->Card == context && ListMarkDead(g_Devices, d, nullptr)) ListRelease(g_Devices, d);
        ListRelease(g_Devices, d);
        d = next;
    }
}

NTSTATUS CreateAsioDeviceList() {
    EnsureLock();
    if (g_Devices) return STATUS_SUCCESS;
    g_Devices = ListCreate(sizeof(ASIO_DEVICE));
    return g_Devices ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void DeleteAsioDeviceList() {
    if (g_Devices && ListDelete(g_Devices)) g_Devices = nullptr;
}

bool AsioHaveDevices() { return g_Devices && ListFirst(g_Devices) != nullptr; }

ASIO_DEVICE* AsioFirstDevice() { return g_Devices ? static_cast<ASIO_DEVICE*>(ListFirstRef(g_Devices)) : nullptr; }

ASIO_DEVICE* AsioNextDevice(ASIO_DEVICE* device, bool release) {
    auto* next = static_cast<ASIO_DEVICE*>(ListNextRef(g_Devices, device));
    if (release) ListRelease(g_Devices, device);
    return next;
}

void AsioReleaseDevice(ASIO_DEVICE* device) {
    if (device) ListRelease(g_Devices, device);
}

ASIO_DEVICE* AsioFindDevice(ULONG deviceId) {
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->DeviceId == deviceId) return d;
    return nullptr;
}

ASIO_DEVICE* AsioFindDeviceByChannel(ULONG isInput, ULONG firstChannel) {
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->IsInput == isInput && d->FirstChannel == firstChannel) return d;
    return nullptr;
}

void AsioCountPairs(ULONG* inputs, ULONG* outputs) {
    *inputs = *outputs = 0;
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d)) ++(d->IsInput ? *inputs : *outputs);
}
