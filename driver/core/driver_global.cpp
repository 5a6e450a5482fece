#include "core/driver_global.h"

DRIVER_GLOBAL* g_DriverGlobal = nullptr;

void DeviceMutexLock(BOOLEAN Acquire) {
    if (Acquire)
        KeWaitForSingleObject(&g_DriverGlobal->DeviceMutex, Executive, KernelMode, FALSE, nullptr);
    else
        KeReleaseMutex(&g_DriverGlobal->DeviceMutex, FALSE);
}
