// The port class's record in the first 512 bytes of an adapter device's extension.
#pragma once

#include "kernel/ex.h"
#include "portcls/adapter.h"

namespace pc {

constexpr ULONG kExtensionMagic = 0x4C435050;  // "PPCL"
constexpr ULONG kTagObject = kernel::pool_tag("PcRl");
constexpr ULONG kTagTable = kernel::pool_tag("PcSd");
constexpr size_t kMaxNameChars = 64;

struct SubdeviceSlot {
    WCHAR name[kMaxNameChars];
    PUNKNOWN unknown;
};

struct PortClassExtension {
    ULONG magic;
    ULONG max_objects;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT next_lower;
    PCPFNSTARTDEVICE start_device;
    SubdeviceSlot* subdevices;  // max_objects slots; unknown == nullptr: free
    KMUTEX lock;                // the subdevice table
    BOOLEAN started;
};
static_assert(sizeof(PortClassExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The record of an adapter device, or nullptr for any other device.
inline PortClassExtension* extension_of(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    auto* e = static_cast<PortClassExtension*>(device->DeviceExtension);
    return e->magic == kExtensionMagic ? e : nullptr;
}

// Releases and logs every registration of the device (REMOVE_DEVICE).
void drop_subdevices(PDEVICE_OBJECT device);

}  // namespace pc
