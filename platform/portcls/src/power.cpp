// The adapter's power management and the power requests of its device.
#include "internal.h"
#include "portcls/pc_control.h"

namespace pc {
namespace {

// The registered power management with a reference, or nullptr.
PADAPTERPOWERMANAGEMENT power_of(PortClassExtension* ext) {
    // The lock joins the read and the AddRef, so replace_power cannot release the object in
    // between.
    TableLock g(ext);
    if (ext->power) ext->power->AddRef();
    return ext->power;
}

// Takes over the caller's reference to power; nullptr just clears the registration. The old object
// is released after the lock is left, because its destructor may run then.
void replace_power(PortClassExtension* ext, PADAPTERPOWERMANAGEMENT power) {
    PADAPTERPOWERMANAGEMENT old;
    {
        TableLock g(ext);
        old = ext->power;
        ext->power = power;
    }
    if (old) old->Release();
}

// A device power-up reaches the adapter once the stack below is powered;
// any other change reaches it before the stack below changes.
NTSTATUS set_device_power(PortClassExtension* ext, PIRP irp, PADAPTERPOWERMANAGEMENT power, POWER_STATE state) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (state.DeviceState != PowerDeviceD0) {
        power->PowerChangeState(state);
        return pass_down(ext, irp);
    }
    const NTSTATUS st = forward_and_wait(ext, irp);
    // If the stack below failed to power up, the adapter is not told of D0.
    if (NT_SUCCESS(st)) power->PowerChangeState(state);
    // forward_and_wait leaves the IRP with this driver, so it is completed here, unlike on the
    // pass_down path.
    return complete(irp, st);
}

}  // namespace

// Handles set and query requests for device power states; system states, other minor codes and
// devices without registered power management go straight down the stack.
NTSTATUS dispatch_power(PortClassExtension* ext, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const bool device_state = sl->Parameters.Power.Type == DevicePowerState;
    const UCHAR minor = sl->MinorFunction;
    if (!device_state || (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)) return pass_down(ext, irp);
    PADAPTERPOWERMANAGEMENT power = power_of(ext);
    if (!power) return pass_down(ext, irp);
    // Copied out before the IRP is passed on, after which its stack location must not be read.
    const POWER_STATE state = sl->Parameters.Power.State;
    NTSTATUS st;
    if (minor == IRP_MN_SET_POWER) {
        st = set_device_power(ext, irp, power, state);
    } else if (NT_SUCCESS(st = power->QueryPowerChangeState(state))) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        st = pass_down(ext, irp);
    } else {
        // A refusal by the adapter ends the query here with its status; the drivers below never
        // see it.
        st = complete(irp, st);
    }
    power->Release();
    return st;
}

void drop_power_management(PortClassExtension* ext) { replace_power(ext, nullptr); }

// Adds no reference, unlike power_of, so the caller must not release the result.
PADAPTERPOWERMANAGEMENT adapter_power_management(PDEVICE_OBJECT device) {
    PortClassExtension* ext = extension_of(device);
    if (!ext) return nullptr;
    TableLock g(ext);
    return ext->power;
}

}  // namespace pc

// PvContext must be the adapter's device object. The reference from QueryInterface goes to the
// extension, and an earlier registration is replaced and released.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PvContext) {
    kernel::require_passive("PcRegisterAdapterPowerManagement");
    pc::PortClassExtension* ext = pc::extension_of(static_cast<PDEVICE_OBJECT>(PvContext));
    if (!ext || !Unknown) return STATUS_INVALID_PARAMETER;
    PVOID p = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IAdapterPowerManagement, &p)) || !p) return STATUS_INVALID_PARAMETER;
    pc::replace_power(ext, static_cast<PADAPTERPOWERMANAGEMENT>(p));
    return STATUS_SUCCESS;
}
