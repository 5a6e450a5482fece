// The port class's IRP dispatch of adapter devices.
#include "internal.h"
#include "ks_objects.h"
#include "portcls/subdevice.h"
#include "portcls/pc_control.h"

namespace pc {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the IRP stays with
// forward_and_wait, which can still read it after the lower driver has finished with it.
NTSTATUS on_lower_done(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Sends the IRP down and returns once the lower driver has completed it. The completion routine
// holds the IRP back, so the caller owns it again and must complete it, as start_device does.
NTSTATUS forward_and_wait(PortClassExtension* ext, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The next driver gets a copy, not this stack location itself, because the completion routine
    // needs a location of its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, on_lower_done, &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending IRP has to be waited for before returning.
    // With any other result the completion routine has already run.
    if (IoCallDriver(ext->next_lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

namespace {

// The lower drivers start first, since the adapter's callback may touch hardware that works only
// once the bus has started it. The IRP is completed here in every case, with the first failure as
// its status.
NTSTATUS start_device(PDEVICE_OBJECT device, PortClassExtension* ext, PIRP irp) {
    NTSTATUS st = forward_and_wait(ext, irp);
    if (NT_SUCCESS(st)) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        PRESOURCELIST resources = nullptr;
        st = PcNewResourceList(&resources, nullptr, NonPagedPool, sl->Parameters.StartDevice.AllocatedResourcesTranslated,
                               sl->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(st)) {
            st = ext->start_device(device, irp, resources);
            // Drops only this function's reference; a driver that keeps the list beyond its
            // callback needs its own.
            resources->Release();
        }
        ext->started = NT_SUCCESS(st);
    }
    return complete(irp, st);
}

// Subdevices and power management are dropped while the stack below is still whole. Once pass_down
// returns, the IRP may be gone, so only the saved status is used. The extension goes with the
// device, so IoDeleteDevice comes last.
NTSTATUS remove_device(PDEVICE_OBJECT device, PortClassExtension* ext, PIRP irp) {
    drop_subdevices(device);
    drop_power_management(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = ext->next_lower;
    const NTSTATUS st = pass_down(ext, irp);
    IoDetachDevice(lower);
    ExFreePoolWithTag(ext->subdevices, kTagTable);
    ext->subdevices = nullptr;
    ext->magic = 0;
    IoDeleteDevice(device);
    return st;
}

NTSTATUS pnp(PDEVICE_OBJECT device, PortClassExtension* ext, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return start_device(device, ext, irp);
        case IRP_MN_REMOVE_DEVICE:
            return remove_device(device, ext, irp);
        // Stopping clears only the started flag; the subdevices stay registered, unlike on
        // removal.
        case IRP_MN_STOP_DEVICE:
            ext->started = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(ext, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(ext, irp);
        // A minor code not handled here goes down with its status unchanged, so the sender can
        // tell that nobody answered it.
        default:
            return pass_down(ext, irp);
    }
}

}  // namespace
}  // namespace pc

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    pc::PortClassExtension* ext = pc::extension_of(DeviceObject);
    if (!ext) return pc::complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    switch (sl->MajorFunction) {
        case IRP_MJ_PNP:
            return pc::pnp(DeviceObject, ext, Irp);
        case IRP_MJ_POWER:
            return pc::dispatch_power(ext, Irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return pc::pass_down(ext, Irp);
        case IRP_MJ_CREATE:
            return pc::ks_create(DeviceObject, Irp);
        case IRP_MJ_CLOSE:
            return pc::ks_close(Irp);
        case IRP_MJ_CLEANUP:
            return pc::complete(Irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL:
            return pc::ks_device_control(Irp);
        default:
            return pc::complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
