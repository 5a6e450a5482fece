// The handler of a card's core-interface handles: the fixed device-control
// codes and the request channel.
#include "coreif/coreif_device.h"

#include <cstring>

#include "config/card_settings.h"
#include "core/card_context.h"
#include "core/driver_global.h"
#include "coreif/coreif_buffers.h"
#include "coreif/coreif_firmware.h"
#include "coreif/coreif_restore.h"
#include "coreif/coreif_requests.h"
#include <wdm.h>
#include "requests/request_chain.h"

namespace {

bool IsChannelCode(ULONG code) {
    for (ULONG f = 0; f < kCoreIfChannelFunctions; ++f)
        if (code == CoreIfCode(kCoreIfChannelFirstFunction + f, METHOD_OUT_DIRECT)) return true;
    return false;
}

PVOID OutputMdlAddress(PIRP irp) {
    return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute)
                           : nullptr;
}

NTSTATUS RequestChannel(CARD_CONTEXT* context, PIRP irp, ULONG code, ULONG inLength, ULONG outLength) {
    PVOID reply = OutputMdlAddress(irp);
    if (!reply) return STATUS_INVALID_PARAMETER;
    ULONG information = 0;
    const LONG r = DispatchRequest(context, code, irp->AssociatedIrp.SystemBuffer, inLength, reply, outLength,
                                   &information);
    irp->IoStatus.Information = information;
    return r == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS DeviceControl(CARD_CONTEXT* context, PIRP irp, PIO_STACK_LOCATION stack) {
    const auto& p = stack->Parameters.DeviceIoControl;
    const ULONG in = p.InputBufferLength;
    const ULONG out = p.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (p.IoControlCode) {
        case IOCTL_COREIF_GET_VERSION: {
            if (out != sizeof(uint16_t)) return STATUS_BUFFER_TOO_SMALL;
            const uint16_t version = COREIF_VERSION;
            std::memcpy(buffer, &version, sizeof version);
            irp->IoStatus.Information = sizeof version;
            return STATUS_SUCCESS;
        }
        case IOCTL_COREIF_CONFIGURABLE: {
            if (out != sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
            const ULONG configurable = context->InUseCount == 0 ? 1 : 0;
            std::memcpy(buffer, &configurable, sizeof configurable);
            irp->IoStatus.Information = sizeof configurable;
            return STATUS_SUCCESS;
        }
        case IOCTL_COREIF_GET_CONFIG:
            if (out < sizeof(TCardConfig)) return STATUS_BUFFER_TOO_SMALL;
            std::memset(buffer, 0, out);
            GetCardConfig(context, static_cast<TCardConfig*>(buffer));
            irp->IoStatus.Information = out;
            return STATUS_SUCCESS;
        case IOCTL_COREIF_SET_CONFIG: {
            if (in < sizeof(TCardConfig)) return STATUS_INVALID_PARAMETER;
            TCardConfig block;
            std::memcpy(&block, buffer, sizeof block);
            return SetCardSettings(context, &block) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        case IOCTL_COREIF_RESTORE_HW: {
            if (in != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
            if (out != sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
            const LONG result = RestoreCardHardware(context);
            std::memcpy(buffer, &result, sizeof result);
            irp->IoStatus.Information = sizeof result;
            return STATUS_SUCCESS;
        }
        case IOCTL_COREIF_ALLOC_BUFFER: {
            if (in != sizeof(COREIF_BUFFER_DESC)) return STATUS_INVALID_PARAMETER;
            if (out != sizeof(COREIF_BUFFER_DESC)) return STATUS_BUFFER_TOO_SMALL;
            auto* desc = static_cast<COREIF_BUFFER_DESC*>(buffer);
            const NTSTATUS s = CoreIfAllocBuffer(context, stack->FileObject, desc);
            if (NT_SUCCESS(s)) irp->IoStatus.Information = sizeof *desc;
            return s;
        }
        case IOCTL_COREIF_FREE_BUFFER:
            if (in != sizeof(COREIF_BUFFER_DESC)) return STATUS_INVALID_PARAMETER;
            return CoreIfFreeBuffer(context, stack->FileObject, static_cast<COREIF_BUFFER_DESC*>(buffer));
        case IOCTL_COREIF_READ_BUFFER:
        case IOCTL_COREIF_WRITE_BUFFER: {
            if (in != sizeof(COREIF_BUFFER_COPY)) return STATUS_INVALID_PARAMETER;
            auto* copy = static_cast<const COREIF_BUFFER_COPY*>(buffer);
            const bool read = p.IoControlCode == IOCTL_COREIF_READ_BUFFER;
            const NTSTATUS s = CoreIfCopyBuffer(context, stack->FileObject, copy, out ? OutputMdlAddress(irp) : nullptr, out,
                                                read);
            if (NT_SUCCESS(s) && read) irp->IoStatus.Information = copy->Length;
            return s;
        }
        case IOCTL_COREIF_MAP_MEMORY_RANGE: {
            if (in != 8) return STATUS_INVALID_PARAMETER;
            if (out != 8) return STATUS_BUFFER_TOO_SMALL;
            ULONG words[2];
            std::memcpy(words, buffer, sizeof words);
            ULONG64 user = 0;
            const NTSTATUS s = words[0] == 0 ? CoreIfMapWindow(context, stack->FileObject, words[1], &user)
                                             : STATUS_INVALID_PARAMETER;
            if (!NT_SUCCESS(s)) return s;
            std::memcpy(buffer, &user, sizeof user);
            irp->IoStatus.Information = sizeof user;
            return STATUS_SUCCESS;
        }
        case IOCTL_COREIF_UNMAP: {
            if (in != 8) return STATUS_INVALID_PARAMETER;
            ULONG64 user = 0;
            std::memcpy(&user, buffer, sizeof user);
            return CoreIfUnmap(context, stack->FileObject, user);
        }
        default:
            if (IsChannelCode(p.IoControlCode)) return RequestChannel(context, irp, p.IoControlCode, in, out);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

bool IsUnlocked(PIO_STACK_LOCATION stack) {
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return false;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    return code == IOCTL_COREIF_GET_VERSION || code == IOCTL_COREIF_GET_UNLOCKED || code == IOCTL_COREIF_SET_UNLOCKED;
}

NTSTATUS Dispatch(CARD_CONTEXT* context, PIRP irp, PIO_STACK_LOCATION stack) {
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
            return STATUS_SUCCESS;
        case IRP_MJ_CLEANUP:
            CoreIfReleaseHandle(context, stack->FileObject);
            SaveCardSettings(context, context->Settings);
            return STATUS_SUCCESS;
        case IRP_MJ_DEVICE_CONTROL:
            return DeviceControl(context, irp, stack);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// A request on the unlocked channel codes that is not one of those served
// without the device mutex.
bool TakesDeviceMutex(PIO_STACK_LOCATION stack, PIRP irp) {
    const auto& p = stack->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_COREIF_GET_UNLOCKED && p.IoControlCode != IOCTL_COREIF_SET_UNLOCKED) return false;
    if (p.InputBufferLength < sizeof(LONG) || !irp->AssociatedIrp.SystemBuffer) return false;
    LONG id;
    std::memcpy(&id, irp->AssociatedIrp.SystemBuffer, sizeof id);
    return !CoreIfRequestRunsUnlocked(id);
}

// The caller's firmware block of the request, read before any lock.
class Capture {
public:
    Capture(PIRP irp, PIO_STACK_LOCATION stack) {
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return;
        const auto& p = stack->Parameters.DeviceIoControl;
        capture_ = CoreIfCaptureFirmwareBlock(p.IoControlCode, irp->AssociatedIrp.SystemBuffer, p.InputBufferLength);
    }
    ~Capture() { CoreIfReleaseFirmwareBlock(capture_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    COREIF_FW_CAPTURE* capture_ = nullptr;
};

}  // namespace

NTSTATUS CoreIfDeviceControl(DEVICE_PRIVATE_HEADER* header, PIRP irp, PIO_STACK_LOCATION stack) {
    if (!IsUnlocked(stack)) {
        const Capture block(irp, stack);
        // Under the device mutex the instance cannot go meanwhile.
        DeviceMutexLock(TRUE);
        CARD_INSTANCE* instance = header->Instance;
        CARD_CONTEXT* context = instance ? instance->Context : nullptr;
        // A handle whose card is not built (or went) reaches nothing of it.
        NTSTATUS s = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        if (context) s = Dispatch(context, irp, stack);
        DeviceMutexLock(FALSE);
        return s;
    }
    // A request of the unlocked codes that takes the device mutex takes it
    // before it reads the instance, uncounted: a re-initialisation, which
    // holds the mutex while it waits for the counted users, never waits for
    // one that waits for the mutex.
    if (TakesDeviceMutex(stack, irp)) {
        const Capture block(irp, stack);
        DeviceMutexLock(TRUE);
        CARD_INSTANCE* instance = header->Instance;
        CARD_CONTEXT* context = instance ? instance->Context : nullptr;
        const NTSTATUS s = context ? Dispatch(context, irp, stack) : STATUS_INVALID_PARAMETER;
        DeviceMutexLock(FALSE);
        return s;
    }
    // Unlocked: counted before the instance is read, so that a removal (or a
    // re-initialisation) that takes the instance away afterwards waits until
    // this request is done; without the device mutex, which a long locked
    // request may hold.
    InterlockedIncrement(&header->CoreIfUsers);
    auto* instance = static_cast<CARD_INSTANCE*>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&header->Instance), nullptr, nullptr));
    CARD_CONTEXT* context = instance ? instance->Context : nullptr;
    const NTSTATUS s = context ? Dispatch(context, irp, stack) : STATUS_INVALID_PARAMETER;
    InterlockedDecrement(&header->CoreIfUsers);
    return s;
}

void WaitCoreIfUsers(DEVICE_PRIVATE_HEADER* header) {
    LARGE_INTEGER pause;
    pause.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&header->CoreIfUsers, 0, 0) != 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
}
