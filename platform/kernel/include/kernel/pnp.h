// The Plug and Play manager: device nodes for the physical device objects
// that buses report, the installed-driver database that picks their
// function driver, and the requests that add, start, stop and remove them.
// Also the resource-list records of START_DEVICE. Windows names and layouts.
//
//   kernel::pnp::register_driver({u"tavrinzx8", DriverEntry, {u"PCI\\VEN_1591&DEV_4980"}});
//   kernel::pci::plug(0, card);   // the bus reports it: driver loaded, AddDevice, START_DEVICE
//   kernel::pnp::devices();       // each node's state and last status
//   kernel::pci::unplug(0);       // QUERY_REMOVE, REMOVE_DEVICE; the driver unloads after its last device
//
// What the manager sends, always at PASSIVE_LEVEL, one request at a time
// (a lock serialises every operation), each to the top of the device's
// stack:
//   arrival    the driver is loaded when it is not (DriverEntry; its
//              failure leaves the node without driver), AddDevice, then
//              START_DEVICE with the raw and translated resources. A node
//              whose AddDevice fails keeps its state (add_failed); a failed
//              START_DEVICE is followed by REMOVE_DEVICE at once, as on
//              Windows: the node stays (start_failed) without a function
//              driver, which unloads after its last device, until it leaves.
//   eject      QUERY_REMOVE_DEVICE; a failure is a veto: CANCEL_REMOVE_DEVICE
//              follows and the node keeps running; else REMOVE_DEVICE.
//   rebalance  QUERY_STOP_DEVICE; a failure: CANCEL_STOP_DEVICE; else
//              STOP_DEVICE and START_DEVICE with the same resources.
//   surprise   SURPRISE_REMOVAL (the hardware is already gone), then
//              REMOVE_DEVICE, which waits until the last file object opened
//              on the device is closed (kernel::io::wait_idle() lets it run).
// An eject is vetoed (STATUS_DEVICE_BUSY, no request sent) while a file
// object is open on the device: its program must close it first.
// REMOVE_DEVICE goes to every node once, also to one that never started.
// After the REMOVE_DEVICE of a driver's last node the driver is unloaded
// (DriverUnload) unless it still has device objects; it is then left
// loaded and listed by leftover_drivers().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/interrupt.h"
#include "kernel/io.h"
#include "kernel/mm.h"

// ---------------------------------------------------------------- resource lists
enum INTERFACE_TYPE {
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
};

constexpr UCHAR CmResourceTypeNull = 0;
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr UCHAR CmResourceTypeDma = 4;
constexpr UCHAR CmResourceTypeDeviceSpecific = 5;
constexpr UCHAR CmResourceTypeBusNumber = 6;
constexpr UCHAR CmResourceTypeMemoryLarge = 7;

enum CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
};

constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0000;
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 0x0001;
constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0000;
constexpr USHORT CM_RESOURCE_PORT_MEMORY = 0x0000;
constexpr USHORT CM_RESOURCE_PORT_IO = 0x0001;

#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
using PCM_PARTIAL_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST*;

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);
static_assert(sizeof(CM_PARTIAL_RESOURCE_LIST) == 28);
static_assert(sizeof(CM_FULL_RESOURCE_DESCRIPTOR) == 36);
static_assert(sizeof(CM_RESOURCE_LIST) == 40);

// The index-th partial descriptor of the list's first full descriptor.
// (Computed from the list's address: the records' one-element arrays hold
// more entries than their declared bound.)
inline PCM_PARTIAL_RESOURCE_DESCRIPTOR CmPartialDescriptor(CM_RESOURCE_LIST* list, ULONG index) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(list) + offsetof(CM_RESOURCE_LIST, List) +
                            offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                            offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    return reinterpret_cast<PCM_PARTIAL_RESOURCE_DESCRIPTOR>(first + index * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
}

// Bytes of a list with one full descriptor holding count partial ones.
constexpr SIZE_T CmResourceListSize(ULONG count) {
    return sizeof(CM_RESOURCE_LIST) + (count ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

// ---------------------------------------------------------------- device properties
enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
};

// A property of a physical device object: DevicePropertyHardwareID is the
// bus's hardware ids as a multi-string (each id NUL-terminated, one more NUL
// at the end). *ResultLength gets the bytes the property needs; a buffer
// shorter than that gets nothing and STATUS_BUFFER_TOO_SMALL. A device
// object the manager does not know: STATUS_INVALID_DEVICE_REQUEST; another
// property: STATUS_INVALID_PARAMETER_2.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// ---------------------------------------------------------------- the manager
namespace kernel::pnp {

// An installed driver: the function driver of every device that has one of
// these hardware ids (compared case-insensitively with the bus's ids).
struct DriverRegistration {
    std::u16string service;
    PDRIVER_INITIALIZE entry = nullptr;
    std::vector<std::u16string> hardware_ids;
};
// A second registration of a service replaces the first.
void register_driver(DriverRegistration registration);
void unregister_driver(std::u16string_view service);

enum class DeviceState {
    no_driver,      // no registration matches, or DriverEntry failed
    add_failed,     // AddDevice failed
    added,          // AddDevice done, START_DEVICE held back (pnp_control.h)
    start_failed,   // START_DEVICE failed
    started,
    stopped,        // between STOP_DEVICE and the next START_DEVICE
    surprise_removed,  // SURPRISE_REMOVAL sent; REMOVE_DEVICE waits for the last handle
    removed,        // REMOVE_DEVICE sent; the node is gone
};
const char* state_name(DeviceState state);

struct DeviceInfo {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instance_id;
    std::u16string service;      // the function driver; empty without
    DeviceState state = DeviceState::no_driver;
    NTSTATUS status = STATUS_SUCCESS;  // of the last request that decided the state
};

// What a bus tells the manager about a new child.
struct Arrival {
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::u16string> hardware_ids;  // most specific first
    // The resources assigned to it (whole lists, as START_DEVICE carries them).
    std::vector<UCHAR> raw;
    std::vector<UCHAR> translated;
};

// The nodes alive, in arrival order.
std::vector<DeviceInfo> devices();
DeviceInfo device(PDEVICE_OBJECT pdo);

// Bus side. device_arrived returns the node's state after its start.
DeviceState device_arrived(const Arrival& arrival);
// Nodes without a driver whose ids a registration now matches get it
// (loaded, AddDevice, START_DEVICE), as after a driver install; how many
// got one.
size_t bind_driverless();
// An orderly removal (a vetoed one returns the QUERY_REMOVE status and
// leaves the node as it was); STATUS_SUCCESS once REMOVE_DEVICE was sent.
NTSTATUS eject(PDEVICE_OBJECT pdo);
// SURPRISE_REMOVAL (for a started node) and REMOVE_DEVICE (now, or when
// the device's last file object is closed).
void surprise_removed(PDEVICE_OBJECT pdo);
// Called on the I/O worker, outside the manager's locks, after a removal
// that waited for the device's last file object (the node gone); nullptr
// for none.
using LateRemovalHook = void (*)();
void set_late_removal_hook(LateRemovalHook hook);
// QUERY_STOP, STOP, START; the status of the refusal or of the new start
// (a failed START is followed by REMOVE_DEVICE).
NTSTATUS rebalance(PDEVICE_OBJECT pdo);

// Drivers that were left loaded after their last node because they still
// had device objects.
std::vector<std::u16string> leftover_drivers();

// Machine shutdown: every node removed (REMOVE_DEVICE, newest first) and
// its driver unloaded; the registrations stay.
void remove_all();
// Forgets every node and registration (a machine boot).
void reset();

}  // namespace kernel::pnp
