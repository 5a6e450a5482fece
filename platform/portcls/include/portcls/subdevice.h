// Subdevice registration on an adapter device. Tests read what was
// registered through portcls/pc_control.h:
//
//   PcRegisterSubdevice(fdo, u"Wave0", port);       // the port's reference is kept
//   auto log = pc::subdevice_log();                  // {device, name, action, status}
//   pc::registered_subdevices(fdo);                  // the names registered now
//
// STATUS_INVALID_PARAMETER for a device that is not an adapter device, an
// empty name or one of 64 characters or more, or no object;
// STATUS_INVALID_DEVICE_REQUEST for a port (ports.h) that is not
// initialised or that is registered, or was, already;
// STATUS_OBJECT_NAME_COLLISION for a name already registered on the
// device; STATUS_INSUFFICIENT_RESOURCES once MaxObjects are registered.
// Every call is logged, failures with their status.
//
// A port's registration also registers and enables, for each category of
// its miniport's filter (KSCATEGORY_AUDIO when it lists none; a category
// listed twice counts once), the device interface of the adapter's
// physical device with the name as reference string
// (pc::subdevice_interfaces lists them). When one of them fails, those
// made are disabled again, the registration fails with that status and the
// port stays initialised. Objects that are not ports get no interfaces.
//
// A registration ends through the port's IUnregisterSubdevice (or
// pc::unregister_subdevice) or at REMOVE_DEVICE: its interfaces are
// disabled, the port releases its miniport and service group, and the
// object's reference is released.
#pragma once

#include <string>
#include <vector>

#include "kernel/io.h"
#include "portcls/unknown.h"

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
