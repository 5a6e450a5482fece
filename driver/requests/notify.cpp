#include "requests/notify.h"

#include "core/driver_global.h"
#include <wdm.h>
#include "kservice/pooltags.h"

namespace {

void NotificationDone(PVOID record) { ExFreePoolWithTag(record, TAG_UNI); }

}  // namespace

NTSTATUS NotifyUserMode(CARD_INSTANCE* instance, ULONG code, ULONG value) {
    if (!instance || !instance->Fdo) return STATUS_INVALID_PARAMETER;
    if (instance->FpgaInReset && (code == NTFY_CLOCK_MODE || code == NTFY_SAMPLE_RATE)) return STATUS_SUCCESS;
    PDEVICE_OBJECT pdo = PrivateHeader(instance->Fdo)->Pdo;
    if (!pdo) return STATUS_INVALID_PARAMETER;
    auto* record = static_cast<COREIF_NOTIFY_RECORD*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(COREIF_NOTIFY_RECORD), TAG_UNI));
    if (!record) return STATUS_NO_MEMORY;
    record->Version = 1;
    record->Size = sizeof(COREIF_NOTIFY_RECORD);
    record->Event = GUID_COREIF_NOTIFY;
    record->FileObject = 0;
    record->NameBufferOffset = -1;
    record->Data.Code = code;
    record->Data.Value = value;
    const NTSTATUS s = IoReportTargetDeviceChangeAsynchronous(pdo, record, NotificationDone, record);
    if (!NT_SUCCESS(s)) {
        ExFreePoolWithTag(record, TAG_UNI);
        return s;
    }
    return STATUS_SUCCESS;
}
