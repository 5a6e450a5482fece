// The ASIO device protocol is not built yet: the device opens and closes,
// and serves no function.
#include "asio/asio_engine.h"

NTSTATUS AsioDispatch(DEVICE_PRIVATE_HEADER*, PIRP, PIO_STACK_LOCATION stack) {
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}
