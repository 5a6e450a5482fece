// The handler of a card's core-interface handles.
#include "config/card_settings.h"
#include "context/card_context.h"
#include "pnp/card_internal.h"
#include "pnp/start_stages.h"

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
            return g_StartStages.CoreIfRequest ? g_StartStages.CoreIfRequest(context, irp, stack)
                                               : STATUS_INVALID_DEVICE_REQUEST;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}
