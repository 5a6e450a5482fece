// What the port class keeps for tests and simhost: the subdevices it
// registered and their interfaces, the power management it holds, the
// events its ports raised (no driver includes this).
#pragma once

#include <string>
#include <vector>

#include "portcls/ports.h"
#include "portcls/subdevice.h"

namespace pc {

// A port's side of IUnregisterSubdevice: ends the registration that holds
// this object (a port is found through any of its interfaces).
// STATUS_NOT_FOUND when none does.
NTSTATUS unregister_subdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown);

enum class SubdeviceAction { registered, unregistered, dropped_at_remove };

struct SubdeviceEvent {
    PDEVICE_OBJECT device = nullptr;
    std::u16string device_instance;  // the physical device object's instance id
    std::u16string name;
    SubdeviceAction action = SubdeviceAction::registered;
    NTSTATUS status = STATUS_SUCCESS;
};

std::vector<SubdeviceEvent> subdevice_log();
void clear_subdevice_log();
std::vector<std::u16string> registered_subdevices(PDEVICE_OBJECT DeviceObject);

}  // namespace pc

namespace pc {

// The adapter's registered power management (a borrowed pointer), or nullptr.
PADAPTERPOWERMANAGEMENT adapter_power_management(PDEVICE_OBJECT DeviceObject);

// The symbolic links of the interfaces a subdevice registration made, in
// category order; empty for a name not registered on the device.
std::vector<std::u16string> subdevice_interfaces(PDEVICE_OBJECT DeviceObject, const std::u16string& name);

// Every GenerateEventList call of every port, with the name the port is
// registered as (empty when it is not registered).
struct PortEvent {
    std::u16string subdevice;
    GUID set{};
    ULONG id = 0;
    BOOL pin_event = FALSE;
    ULONG pin = 0;
    BOOL node_event = FALSE;
    ULONG node = 0;
};
std::vector<PortEvent> port_event_log();
void clear_port_event_log();

}  // namespace pc
