#include "card_events.h"

#include "core/driver_global.h"
#include "kernel/io.h"
#include "requests/notify.h"

bool RaiseCardNotification(int cardNumber, uint32_t code, uint32_t value) {
    if (!g_DriverGlobal) return false;
    DeviceMutexLock(TRUE);
    CARD_INSTANCE* instance = g_DriverGlobal->FirstInstance;
    while (instance && instance->CardNumber != cardNumber) instance = instance->Next;
    const bool sent = instance && NT_SUCCESS(NotifyUserMode(instance, code, value));
    DeviceMutexLock(FALSE);
    return sent;
}

void WaitNotificationsDelivered() { kernel::io::wait_idle(); }
