// Device interfaces and target-device-change notifications.
//
// An interface is registered on a physical device object (one with a
// device instance id: a bus driver's child, or IoReportDetectedDevice's)
// for a class GUID and an optional reference string. Its symbolic link
// name is "\??\<instance id with '\' as '#'>#{class}" followed by
// "\<reference string>" when there is one; a program opens the same path
// with "\\?\" in front ("\\?\ROOT#LEGACY_X#0000#{...}\ref"), and the driver
// sees "\ref" as the FileName of the file object.
//
// Registry (the machine registry, as Windows keeps it):
//   \Registry\Machine\System\CurrentControlSet\Control\DeviceClasses\{class}
//     \##?#<instance#>#{class}            "DeviceInstance" = the instance id
//       \#<ref>  ("#" alone without one)  "SymbolicLink" = the program's path
//         \Device Parameters              the driver's values
//                                         (IoOpenDeviceInterfaceRegistryKey)
//         \Control (volatile)             "Linked" = 1 while enabled
// The keys stay when the device goes (as on Windows); "Control" is removed
// with the interface's state, so a boot forgets every enabled interface.
//
// Enabling and disabling an interface are reported, asynchronously, to the
// watchers of its class (kernel::io::watch_interfaces: user-mode programs'
// arrival and removal notifications). A physical device object that is
// deleted disables its interfaces.
//
// Custom notifications: IoReportTargetDeviceChangeAsynchronous(pdo, n, cb,
// ctx) hands a copy of n to every watcher of a file object opened on the
// device's stack (kernel::io::watch_device: RegisterDeviceNotification on
// a handle) on the I/O manager's worker thread, then calls cb(ctx) there.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/io.h"

struct TARGET_DEVICE_CUSTOM_NOTIFICATION {
    USHORT Version;
    USHORT Size;  // the whole record including the data
    GUID Event;
    PFILE_OBJECT FileObject;
    LONG NameBufferOffset;  // -1 without text; else offset in CustomDataBuffer
    UCHAR CustomDataBuffer[1];
};
using PTARGET_DEVICE_CUSTOM_NOTIFICATION = TARGET_DEVICE_CUSTOM_NOTIFICATION*;
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, FileObject) == 24 &&
              offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) == 36);

using PDEVICE_CHANGE_COMPLETE_CALLBACK = void (*)(PVOID Context);

// A copy of ReferenceString's text is part of the name; SymbolicLinkName
// receives a buffer from paged pool (RtlFreeUnicodeString frees it).
// STATUS_INVALID_DEVICE_REQUEST for a device without an instance id.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// STATUS_OBJECT_NAME_NOT_FOUND for a name that is not registered (or
// whose device went); enabling an enabled interface succeeds with
// STATUS_OBJECT_NAME_EXISTS; disabling a disabled interface gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// The interface's "Device Parameters" key (created when missing).
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey);

// Queues the notification; STATUS_PENDING when queued (as Windows),
// STATUS_INVALID_DEVICE_REQUEST for a device without an instance id,
// STATUS_INVALID_PARAMETER for a record whose Size cannot hold its header.
NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK Callback, PVOID Context);
// The same, returning when every watcher has been told.
NTSTATUS IoReportTargetDeviceChange(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure);

namespace kernel::io {

// Names a physical device object (bus drivers, the PnP manager):
// "PCI\VEN_1234&DEV_4980&SUBSYS_00000000&REV_01\4&1a2b3c4d&0&00E0".
void set_device_instance(PDEVICE_OBJECT pdo, std::u16string_view instance_id);
std::u16string device_instance(PDEVICE_OBJECT pdo);

// The program's path of an interface link ("\??\x" -> "\\?\x").
std::u16string user_path(std::u16string_view symbolic_link);

class InterfaceSink {
public:
    virtual ~InterfaceSink() = default;
    // path is the program's "\\?\..." path.
    virtual void interface_changed(const GUID& interface_class, const std::u16string& path, bool arrival) = 0;
};

class DeviceEventSink {
public:
    virtual ~DeviceEventSink() = default;
    // data: the CustomDataBuffer bytes (Size minus the header).
    virtual void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) = 0;
};

// A watch lasts as long as its token; dropping the token ends it (no
// call starts after that).
using WatchToken = std::shared_ptr<void>;
WatchToken watch_interfaces(const GUID& interface_class, std::shared_ptr<InterfaceSink> sink);

struct InterfaceInfo {
    GUID interface_class;
    std::u16string symbolic_link;  // "\??\..."
    bool enabled = false;
};
// Every registered interface of a class, in registration order.
std::vector<InterfaceInfo> interfaces(const GUID& interface_class);

}  // namespace kernel::io
