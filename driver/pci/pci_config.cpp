#include "pci/pci_config.h"

#include <cstring>

#include "kernel/obref.h"
#include "kernel/pcidef.h"

namespace {

NTSTATUS OnConfigDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PciCfg_Access(PDEVICE_OBJECT PhysicalDeviceObject, PCI_CFG_DIRECTION Direction, PVOID Buffer, ULONG Offset,
                       ULONG Length) {
    PAGED_CODE();
    if (!PhysicalDeviceObject || !Buffer) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    std::memset(sl, 0, sizeof *sl);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = Direction == PCI_CFG_READ ? IRP_MN_READ_CONFIG : IRP_MN_WRITE_CONFIG;
    sl->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    sl->Parameters.ReadWriteConfig.Buffer = Buffer;
    sl->Parameters.ReadWriteConfig.Offset = Offset;
    sl->Parameters.ReadWriteConfig.Length = Length;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnConfigDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PciCfg_Read(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length) {
    return PciCfg_Access(PhysicalDeviceObject, PCI_CFG_READ, Buffer, Offset, Length);
}

NTSTATUS PciCfg_Write(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length) {
    return PciCfg_Access(PhysicalDeviceObject, PCI_CFG_WRITE, Buffer, Offset, Length);
}
