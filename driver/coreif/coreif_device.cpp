// The handler of a card's core-interface handles.
#include <cstring>

#include "config/card_settings.h"
#include "core/card_context.h"
#include "coreif/coreif_device.h"
#include "coreif/coreif_requests.h"

namespace {

// The device-control codes built so far; every other code is unknown.
NTSTATUS DeviceControl(CARD_CONTEXT* context, PIRP irp, PIO_STACK_LOCATION stack) {
    const auto& p = stack->Parameters.DeviceIoControl;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (p.IoControlCode) {
        case IOCTL_COREIF_GET_CONFIG:
            if (p.OutputBufferLength < sizeof(TCardConfig)) return STATUS_BUFFER_TOO_SMALL;
            GetCardConfig(context, static_cast<TCardConfig*>(buffer));
            irp->IoStatus.Information = p.OutputBufferLength;
            return STATUS_SUCCESS;
        case IOCTL_COREIF_SET_CONFIG: {
            if (p.InputBufferLength < sizeof(TCardConfig)) return STATUS_INVALID_PARAMETER;
            TCardConfig block;
            std::memcpy(&block, buffer, sizeof block);
            return SetCardSettings(context, &block) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS CoreIfDeviceControl(DEVICE_PRIVATE_HEADER* header, PIRP irp, PIO_STACK_LOCATION stack) {
    CARD_INSTANCE* instance = header->Instance;
    CARD_CONTEXT* context = instance ? instance->Context : nullptr;
    // A handle whose card is not built (or went) reaches nothing of it.
    if (!context) return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
            return STATUS_SUCCESS;
        case IRP_MJ_CLEANUP:
            SaveCardSettings(context, context->Settings);
            return STATUS_SUCCESS;
        case IRP_MJ_DEVICE_CONTROL:
            return DeviceControl(context, irp, stack);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}
