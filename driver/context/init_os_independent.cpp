// The card context of a card instance: its identity from the FDO's record
// of the start, its key from the instance.
#include "context/context_build.h"
#include "core/driver_global.h"

CARD_RESOURCES CardResourcesOf(const CARD_INSTANCE* instance) {
    CARD_RESOURCES r{};
    r.MemoryCount = instance->MemoryCount;
    for (ULONG i = 0; i < 2; ++i) {
        r.Memory[i] = instance->Memory[i];
        r.MemoryLength[i] = instance->MemoryLength[i];
    }
    r.InterruptVector = instance->InterruptVector;
    r.InterruptLevel = static_cast<KIRQL>(instance->InterruptLevel);
    r.InterruptAffinity = instance->InterruptAffinity;
    r.InterruptFlags = instance->InterruptFlags;
    return r;
}

int InitOsIndependent(CARD_CONTEXT** context, CARD_CONTEXT* previous, CARD_CONTEXT* next, LONG cardNumber,
                      const CARD_RESOURCES* resources, CARD_INSTANCE* instance) {
    *context = nullptr;
    if (!instance || !instance->Fdo || !instance->KeyPath.Buffer) return 0;
    const auto* ext = static_cast<const FDO_DEVICE_EXTENSION*>(instance->Fdo->DeviceExtension);
    CARD_IDENTITY identity{};
    identity.KeyPath = instance->KeyPath.Buffer;  // zero-terminated
    identity.ProductInfo = ext->Header.InitState.ProductInfo;
    identity.ProductName = ext->Header.InitState.ProductName;
    identity.PhysicalDevice = ext->Header.Pdo;
    return BuildCardContext(context, previous, next, cardNumber, resources, instance, &identity);
}
