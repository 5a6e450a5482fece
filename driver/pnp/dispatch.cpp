// The driver's IRP dispatch: PnP of the card FDOs, the main dispatch of
// every device and the private dispatch of core-interface and ASIO handles.
#include "context/context_build.h"
#include "tavrinzx8/coreif.h"
#include <portcls.h>
#include "kservice/pooltags.h"
#include "pnp/card_internal.h"

namespace {

constexpr ULONG kUnlockedCodes[] = {IOCTL_COREIF_GET_VERSION, IOCTL_COREIF_GET_UNLOCKED, IOCTL_COREIF_SET_UNLOCKED};

NTSTATUS Refuse(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

LONG InUseCount(CARD_INSTANCE* instance) {
    return instance && instance->Context ? instance->Context->InUseCount : 0;
}

bool IsAsioDevice(const DEVICE_PRIVATE_HEADER* h) {
    return h->PrivateFlag && h->DeviceType >= 0xC210 && h->DeviceType <= 0xC217;
}

}  // namespace

NTSTATUS PnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(DeviceObject);
    CARD_INSTANCE* instance = h->Instance;
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (InUseCount(instance) != 0) return Refuse(Irp, STATUS_UNSUCCESSFUL);
            if (instance) instance->PnpFlags |= PNP_REMOVE_PENDING;
            break;
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // A surprise removal is followed by a removal: the card goes once.
            // The removal that follows a failed start keeps "State", so that
            // the failure stays readable until the card starts again.
            RemoveCardInterface(h, h->InitState.InitMajor != 0);
            if (instance) RemoveCardInstance(instance);
            if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE && h->Identification) {
                ExFreePoolWithTag(h->Identification, TAG_UNI1);
                h->Identification = nullptr;
                h->InitState.ProductName = nullptr;
            }
            break;
        case IRP_MN_STOP_DEVICE:
            // The card's interface and record stay for the start that follows.
            if (instance) RemoveCardInstance(instance);
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (instance) instance->PnpFlags &= ~PNP_REMOVE_PENDING;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            if (instance && (instance->PnpFlags & PNP_STARTED)) {
                if (InUseCount(instance) != 0) return Refuse(Irp, STATUS_UNSUCCESSFUL);
                instance->PnpFlags |= PNP_STOP_PENDING;
            }
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (instance) instance->PnpFlags &= ~PNP_STOP_PENDING;
            break;
        default:
            break;
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS MainDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(DeviceObject);
    if (IsAsioDevice(h)) return PrivateDispatch(h, DeviceObject, Irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = sl->FileObject;
    if (sl->MajorFunction == IRP_MJ_CREATE && file && h->DeviceType == kCoreIfDeviceType) {
        UNICODE_STRING expected;
        WCHAR buffer[64] = u"\\";
        RtlStringCchCatW(buffer, 64, COREIF_REFERENCE_STRING);
        RtlInitUnicodeString(&expected, buffer);
        if (RtlEqualUnicodeString(&file->FileName, &expected, TRUE)) {
            file->FsContext = nullptr;
            file->FsContext2 = g_DriverGlobal;
            Irp->IoStatus.Information = 0;
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
    }
    if (sl->MajorFunction != IRP_MJ_CREATE && file && file->FsContext2 == g_DriverGlobal && g_DriverGlobal)
        return PrivateDispatch(h, DeviceObject, Irp);
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS PrivateDispatch(DEVICE_PRIVATE_HEADER* Header, PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    bool unlocked = false;
    if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        for (ULONG code : kUnlockedCodes) unlocked = unlocked || sl->Parameters.DeviceIoControl.IoControlCode == code;
    // The mutex is released only where it was taken.
    const bool locked = !unlocked && Header->Lock;
    if (locked) Header->Lock(TRUE);
    Irp->IoStatus.Information = 0;
    const NTSTATUS status = Header->Handler ? Header->Handler(Header, Irp, sl) : STATUS_UNSUCCESSFUL;
    if (status != STATUS_PENDING) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_SOUND_INCREMENT);
    }
    if (locked) Header->Lock(FALSE);
    return status;
}
