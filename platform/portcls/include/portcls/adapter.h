// Adapter drivers on the port class: the driver entry's registration, the
// adapter's function device object and the port class's IRP dispatch.
//
//   NTSTATUS DriverEntry(PDRIVER_OBJECT d, PUNICODE_STRING path) {
//       return PcInitializeAdapterDriver(d, path, AddDevice);   // every major function -> PcDispatchIrp
//   }
//   NTSTATUS AddDevice(PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
//       return PcAddAdapterDevice(d, pdo, StartDevice, 19, 920);
//   }
//
// PcAddAdapterDevice makes the function device object (FILE_DEVICE_KS,
// extension of at least PORT_CLASS_DEVICE_EXTENSION_SIZE bytes, zeroed; the
// port class keeps its own record in the first 512 bytes, the rest is the
// adapter's) and attaches it to the physical device object's stack.
//
// PcDispatchIrp on such a device:
//   IRP_MJ_PNP  START_DEVICE: passed down first; when the stack below
//               started, the resource-list object is made from the raw
//               and translated lists and the adapter's StartDevice is
//               called with it (the port class releases its reference
//               afterwards); the IRP completes with StartDevice's status.
//               REMOVE_DEVICE: every subdevice still registered is dropped
//               (its registration ends as on unregistering, logged), the
//               adapter's power management is released, the IRP passes
//               down, then the device detaches and is deleted. Everything
//               else passes down (the state requests with STATUS_SUCCESS
//               set).
//   IRP_MJ_POWER with the adapter's power management registered
//               (PcRegisterAdapterPowerManagement, ports.h):
//               SET_POWER of a device state: to D0 the IRP goes down first
//               and PowerChangeState follows once the stack below
//               succeeded; to any other state PowerChangeState comes first,
//               then the IRP passes down. QUERY_POWER of a device state:
//               QueryPowerChangeState; its failure completes the IRP with
//               that status, success passes it down. Everything else (and
//               every power IRP without a power management) passes down.
//   IRP_MJ_SYSTEM_CONTROL: passed down.
//   IRP_MJ_CREATE: the file name "\name" opens the filter of the
//               registered subdevice name; "\name\{146F1A80-4791-11D0-
//               A5D6-28DB04C10000}" followed by the bytes of a KSPIN_CONNECT
//               and its data format (as the name's 16-bit units) opens a
//               pin: the format must lie in one of the pin's data ranges
//               (else STATUS_NO_MATCH), the pin's instance limit holds
//               (STATUS_DEVICE_BUSY), then the miniport's NewStream makes
//               its stream. An unknown name: STATUS_OBJECT_NAME_NOT_FOUND.
//   IRP_MJ_DEVICE_CONTROL on a filter or pin: IOCTL_KS_PROPERTY (the
//               miniport's automation tables first, then the port class's
//               Pin and Topology sets on the filter, Connection state and
//               format and Audio position on a pin), IOCTL_KS_WRITE_STREAM
//               and IOCTL_KS_READ_STREAM on a pin (ks.h, KSSTREAM_HEADER).
//               A buffer too small gets STATUS_BUFFER_TOO_SMALL (an empty
//               one STATUS_BUFFER_OVERFLOW) with the size needed as
//               Information; nothing past a buffer is written.
//   IRP_MJ_CLOSE of a pin stops its stream (one state at a time) and
//               releases it; IRP_MJ_CLEANUP: STATUS_SUCCESS; any other:
//               STATUS_INVALID_DEVICE_REQUEST.
// A device that is not a port-class adapter device gets
// STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include "portcls/resource_list.h"

constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512);

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Sets AddDevice, PcDispatchIrp for every major function and the port
// class's unload routine (which the adapter may chain to).
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// STATUS_INVALID_PARAMETER for an extension smaller than
// PORT_CLASS_DEVICE_EXTENSION_SIZE (0 means that size) or MaxObjects 0.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject);
