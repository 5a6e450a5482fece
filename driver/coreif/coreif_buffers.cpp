#include "coreif/coreif_buffers.h"
#include "coreif/coreif_firmware.h"

#include <cstring>

#include "core/card_context.h"
#include "core/driver_global.h"
#include "kservice/pooltags.h"
#include "kservice/usermap.h"
#include <wdm.h>

namespace {

// Largest common buffer a handle may ask for.
constexpr ULONG kMaxBufferSize = 16u << 20;

struct ALLOCATION {
    ALLOCATION* Next;
    CARD_CONTEXT* Card;
    PFILE_OBJECT File;
    PEPROCESS Process;
    PVOID Kernel;  // the common buffer; nullptr for a mapped window
    ULONG64 Id;    // what the descriptor names the buffer by
    ULONG Size;
    MAPPING_RECORD* View;
};

ALLOCATION* g_Allocations;  // under the device mutex
// Buffer ids: never reused while the driver lives, never an address.
ULONG64 g_NextId = 0x4246000000000000ull;

// The handle's own buffer of that id.
ALLOCATION* FindBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, ULONG64 id) {
    for (ALLOCATION* a = g_Allocations; a; a = a->Next)
        if (a->Card == context && a->Kernel && a->File == file && a->Id == id) return a;
    return nullptr;
}

// Unlinks and releases one record: the view goes in its own process (the
// platform purges views of other processes when the memory is freed).
void Release(ALLOCATION* a) {
    for (ALLOCATION** p = &g_Allocations; *p; p = &(*p)->Next)
        if (*p == a) {
            *p = a->Next;
            break;
        }
    if (a->View) UnmapRecord(a->View);
    if (a->Kernel) FreeContiguous(a->Kernel);
    ExFreePoolWithTag(a, TAG_UNI);
}

template <class Match>
void ReleaseAll(Match match) {
    for (ALLOCATION* a = g_Allocations; a;) {
        ALLOCATION* next = a->Next;
        if (match(a)) Release(a);
        a = next;
    }
}

ALLOCATION* NewRecord(CARD_CONTEXT* context, PFILE_OBJECT file) {
    auto* a = static_cast<ALLOCATION*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ALLOCATION), TAG_UNI));
    if (!a) return nullptr;
    a->Card = context;
    a->File = file;
    a->Process = PsGetCurrentProcess();
    return a;
}

}  // namespace

NTSTATUS CoreIfAllocBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, COREIF_BUFFER_DESC* desc) {
    const ULONG size = desc->Size;
    if (size == 0 || size > kMaxBufferSize) return STATUS_INVALID_PARAMETER;
    ALLOCATION* a = NewRecord(context, file);
    if (!a) return STATUS_INSUFFICIENT_RESOURCES;
    a->Size = size;
    a->Kernel = AllocContiguous(size);
    a->View = a->Kernel ? MapToCallerRecord(a->Kernel, size, PAGE_READWRITE) : nullptr;
    if (!a->View) {
        if (a->Kernel) FreeContiguous(a->Kernel);
        ExFreePoolWithTag(a, TAG_UNI);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    a->Id = ++g_NextId;
    a->Next = g_Allocations;
    g_Allocations = a;
    std::memset(desc, 0, sizeof *desc);
    desc->Size = size;
    desc->UserAddress = reinterpret_cast<ULONG64>(a->View->UserAddress);
    desc->BusAddress = static_cast<ULONG64>(MmGetPhysicalAddress(a->Kernel).QuadPart);
    desc->BufferId = a->Id;
    desc->OwnerProcess = reinterpret_cast<ULONG64>(PsGetProcessId(a->Process));
    return STATUS_SUCCESS;
}

NTSTATUS CoreIfFreeBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, COREIF_BUFFER_DESC* desc) {
    ALLOCATION* a = FindBuffer(context, file, desc->BufferId);
    if (!a || a->Process != PsGetCurrentProcess()) return STATUS_INVALID_PARAMETER;
    Release(a);
    desc->UserAddress = 0;
    desc->BufferId = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CoreIfCopyBuffer(CARD_CONTEXT* context, PFILE_OBJECT file, const COREIF_BUFFER_COPY* copy, PVOID caller,
                          ULONG room, BOOLEAN toCaller) {
    // Only through the handle that allocated it.
    ALLOCATION* a = FindBuffer(context, file, copy->Buffer.BufferId);
    if (!a) return STATUS_INVALID_PARAMETER;
    const ULONG64 end = ULONG64(copy->Offset) + copy->Length;
    if (end > a->Size || copy->Length > room) return STATUS_INVALID_PARAMETER;
    if (copy->Length == 0) return STATUS_SUCCESS;
    if (!caller) return STATUS_INVALID_PARAMETER;
    PUCHAR at = static_cast<PUCHAR>(a->Kernel) + copy->Offset;
    if (toCaller)
        std::memcpy(caller, at, copy->Length);
    else
        std::memcpy(at, caller, copy->Length);
    return STATUS_SUCCESS;
}

NTSTATUS CoreIfMapWindow(CARD_CONTEXT* context, PFILE_OBJECT file, ULONG index, ULONG64* userAddress) {
    if (index >= context->NumWindows || !context->Window[index]) return STATUS_INVALID_PARAMETER;
    ALLOCATION* a = NewRecord(context, file);
    if (!a) return STATUS_INSUFFICIENT_RESOURCES;
    a->Size = context->WindowLength[index];
    a->View = MapToCallerRecord(const_cast<ULONG*>(context->Window[index]), a->Size, PAGE_READWRITE);
    if (!a->View) {
        ExFreePoolWithTag(a, TAG_UNI);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    a->Next = g_Allocations;
    g_Allocations = a;
    *userAddress = reinterpret_cast<ULONG64>(a->View->UserAddress);
    return STATUS_SUCCESS;
}

NTSTATUS CoreIfUnmap(CARD_CONTEXT* context, PFILE_OBJECT file, ULONG64 userAddress) {
    for (ALLOCATION* a = g_Allocations; a; a = a->Next)
        if (a->Card == context && !a->Kernel && a->View &&
            reinterpret_cast<ULONG64>(a->View->UserAddress) == userAddress) {
            if (a->File != file || a->Process != PsGetCurrentProcess()) return STATUS_INVALID_PARAMETER;
            Release(a);
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_PARAMETER;
}

void CoreIfReleaseHandle(CARD_CONTEXT* context, PFILE_OBJECT file) {
    ReleaseAll([&](ALLOCATION* a) { return a->Card == context && a->File == file; });
}

void CoreIfReleaseCard(CARD_CONTEXT* context) {
    CoreIfFirmwareRelease(context);
    DeviceMutexLock(TRUE);
    ReleaseAll([&](ALLOCATION* a) { return a->Card == context; });
    DeviceMutexLock(FALSE);
}
