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
//   IRP_MJ_CREATE: the file name ("\name") must name a registered
//               subdevice (else STATUS_OBJECT_NAME_NOT_FOUND); opening a
//               subdevice needs its port's filter and pins, which no port
//               offers yet: STATUS_NOT_IMPLEMENTED.
//   IRP_MJ_CLOSE, IRP_MJ_CLEANUP: STATUS_SUCCESS; any other:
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
