// IRPs: allocation, calling drivers, completion, cancellation and the
// cancel-safe queue.
#include <cstring>
#include <new>

#include "io/io_internal.h"
#include "kernel/ex.h"
#include "kernel/mm.h"
#include "kernel/process_client.h"
#include "kernel/thread.h"

namespace kernel::io {

void user_finish(PIRP irp);  // io_user.cpp

namespace {

constexpr size_t kHeaderSize = (sizeof(IrpHeader) + 15) & ~size_t{15};

constexpr ULONG IO_TYPE_CSQ_IRP_CONTEXT = 1;
constexpr ULONG IO_TYPE_CSQ = 2;
constexpr ULONG IO_TYPE_CSQ_EX = 3;

void free_irp_memory(PIRP irp) {
    IrpHeader* h = header_of(irp);
    h->~IrpHeader();
    {
        std::lock_guard g(state().lock);
        --state().irps;
    }
    ExFreePoolWithTag(h, kTagIrp);
}

// The last step of a kernel-mode synchronous request.
void kernel_finish(PIRP irp) {
    IrpHeader* h = header_of(irp);
    const NTSTATUS st = irp->IoStatus.Status;
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(st) && h->caller_output) {
        ULONG_PTR n = std::min<ULONG_PTR>(irp->IoStatus.Information, h->caller_output_length);
        if (n) std::memcpy(h->caller_output, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kTagBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->MdlAddress) {
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
    }
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    h->file.reset();
    release_irp(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

IrpHeader* header_of(PIRP irp) {
    return reinterpret_cast<IrpHeader*>(reinterpret_cast<char*>(irp) - kHeaderSize);
}

void release_irp(PIRP irp) {
    if (InterlockedDecrement(&header_of(irp)->refs) == 0) free_irp_memory(irp);
}

// ---------------------------------------------------------------- thread lists

void thread_list_insert(PIRP irp) {
    State& s = state();
    std::lock_guard g(s.thread_lock);
    LIST_ENTRY*& head = s.thread_irps[irp->Tail.Overlay.Thread];
    if (!head) {
        head = new LIST_ENTRY;
        InitializeListHead(head);
    }
    InsertTailList(head, &irp->ThreadListEntry);
    header_of(irp)->on_thread_list = true;
    InterlockedIncrement(&header_of(irp)->refs);  // the list's
}

void thread_list_remove(PIRP irp) {
    State& s = state();
    {
        std::lock_guard g(s.thread_lock);
        IrpHeader* h = header_of(irp);
        if (!h->on_thread_list) return;
        h->on_thread_list = false;
        if (RemoveEntryList(&irp->ThreadListEntry)) {
            auto it = s.thread_irps.find(irp->Tail.Overlay.Thread);
            delete it->second;
            s.thread_irps.erase(it);
        }
    }
    release_irp(irp);
}

// ---------------------------------------------------------------- tests

CCHAR completion_boost(PIRP Irp) { return header_of(Irp)->boost; }

namespace {
NTSTATUS signal_done(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS send_irp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                  const std::function<void(IO_STACK_LOCATION&)>& fill) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    std::memset(sl, 0, sizeof *sl);
    sl->MajorFunction = major;
    sl->MinorFunction = minor;
    if (fill) fill(*sl);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace kernel::io

using namespace kernel;
using namespace kernel::io;

// ---------------------------------------------------------------- allocation

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    if (StackSize < 1) StackSize = 1;
    const size_t irp_size = sizeof(IRP) + size_t(StackSize) * sizeof(IO_STACK_LOCATION);
    void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, kHeaderSize + irp_size, kTagIrp);
    if (!block) return nullptr;
    new (block) IrpHeader();
    auto* irp = reinterpret_cast<PIRP>(static_cast<char*>(block) + kHeaderSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(irp_size);
    irp->StackCount = StackSize;
    irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + StackSize;
    InitializeListHead(&irp->ThreadListEntry);
    {
        std::lock_guard g(state().lock);
        ++state().irps;
    }
    return irp;
}

void IoFreeIrp(PIRP Irp) {
    if (!Irp) return;
    release_irp(Irp);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    const CCHAR n = Irp->StackCount;
    std::memset(reinterpret_cast<char*>(Irp + 1), 0, size_t(n) * sizeof(IO_STACK_LOCATION));
    Irp->IoStatus.Status = Iostatus;
    Irp->IoStatus.Information = 0;
    Irp->Cancel = FALSE;
    Irp->CancelRoutine = nullptr;
    Irp->PendingReturned = FALSE;
    Irp->MdlAddress = nullptr;
    Irp->CurrentLocation = static_cast<CHAR>(n + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + n;
    header_of(Irp)->completed = false;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp) return nullptr;
    IrpHeader* h = header_of(irp);
    h->kind = IrpHeader::kernel_sync;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sl->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sl->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        // The input is buffered; the output is described by an MDL of the
        // caller's (non-paged) memory.
        if (InputBufferLength) {
            void* buf = ExAllocatePool2(POOL_FLAG_NON_PAGED, InputBufferLength, kTagBuffer);
            if (!buf) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (InputBuffer) std::memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer && OutputBufferLength) {
            if (!IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp)) {
                if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kTagBuffer);
                IoFreeIrp(irp);
                return nullptr;
            }
            MmBuildMdlForNonPagedPool(irp->MdlAddress);
        }
    } else if (method == METHOD_BUFFERED) {
        const ULONG n = std::max(InputBufferLength, OutputBufferLength);
        if (n) {
            void* buf = ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagBuffer);
            if (!buf) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (InputBuffer && InputBufferLength) std::memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer && OutputBufferLength) {
                irp->Flags |= IRP_INPUT_OPERATION;
                h->caller_output = OutputBuffer;
                h->caller_output_length = OutputBufferLength;
            }
        }
    } else {
        sl->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    return irp;
}

// ---------------------------------------------------------------- calling and completing

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    require_irql_at_most(DISPATCH_LEVEL, "IoCallDriver");
    if (--Irp->CurrentLocation <= 0)
        bug_check(NO_MORE_IRP_STACK_LOCATIONS, "IoCallDriver with no stack location left",
                  reinterpret_cast<ULONG_PTR>(Irp));
    PIO_STACK_LOCATION sl = --Irp->Tail.Overlay.CurrentStackLocation;
    sl->DeviceObject = DeviceObject;
    if (sl->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        bug_check(INVALID_DRIVER_HANDLING, "IoCallDriver with an unknown major function",
                  reinterpret_cast<ULONG_PTR>(Irp), sl->MajorFunction);
    PDRIVER_DISPATCH fn = DeviceObject->DriverObject->MajorFunction[sl->MajorFunction];
    struct Depth {
        Depth() { ++dispatch_depth(); }
        ~Depth() {
            if (--dispatch_depth() == 0) {
                kernel::release_probe_mirrors();
                kernel::flush_client_locks();
            }
        }
    } depth;
    return fn(DeviceObject, Irp);
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    require_irql_at_most(DISPATCH_LEVEL, "IoCompleteRequest");
    if (Irp->CurrentLocation > Irp->StackCount + 1 || header_of(Irp)->completed)
        bug_check(MULTIPLE_IRP_COMPLETE_REQUESTS, "IoCompleteRequest of an IRP already completed",
                  reinterpret_cast<ULONG_PTR>(Irp));
    if (Irp->IoStatus.Status == STATUS_PENDING)
        bug_check(MULTIPLE_IRP_COMPLETE_REQUESTS, "IoCompleteRequest with the status STATUS_PENDING",
                  reinterpret_cast<ULONG_PTR>(Irp));
    if (PDRIVER_CANCEL routine = cancel_routine_of(Irp))
        bug_check(CANCEL_STATE_IN_COMPLETED_IRP, "IoCompleteRequest of an IRP that still has a cancel routine",
                  reinterpret_cast<ULONG_PTR>(Irp), reinterpret_cast<ULONG_PTR>(routine));
    header_of(Irp)->boost = PriorityBoost;

    // Walk up the stack: each location's completion routine was set by the
    // driver above it, whose device is the location we move to.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0;
        IoSkipCurrentIrpStackLocation(Irp);
        const bool upper_exists = Irp->CurrentLocation <= Irp->StackCount;
        const NTSTATUS st = Irp->IoStatus.Status;
        const bool invoke = done->CompletionRoutine &&
                            ((NT_SUCCESS(st) && (done->Control & SL_INVOKE_ON_SUCCESS)) ||
                             (NT_ERROR(st) && (done->Control & SL_INVOKE_ON_ERROR)) ||
                             (irp_cancelled(Irp) && (done->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        std::memset(done, 0, sizeof *done);
        if (invoke) {
            PDEVICE_OBJECT dev = upper_exists ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            if (routine(dev, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && upper_exists) {
            IoMarkIrpPending(Irp);
        }
    }

    IrpHeader* h = header_of(Irp);
    h->completed = true;
    switch (h->kind) {
    case IrpHeader::user:
        user_finish(Irp);
        break;
    case IrpHeader::kernel_sync:
        kernel_finish(Irp);
        break;
    case IrpHeader::allocated:
        // The allocator's IRP ran out of completion routines: report what
        // we can; its memory stays the allocator's to free.
        if (Irp->UserIosb) *Irp->UserIosb = Irp->IoStatus;
        if (Irp->UserEvent) KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
        break;
    }
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    IrpHeader* h = header_of(Irp);
    return h->file ? h->file->process : nullptr;
}

ULONG IoGetRequestorProcessId(PIRP Irp) { return kernel::io::process_id(IoGetRequestorProcess(Irp)); }

BOOLEAN IoIsOperationSynchronous(PIRP Irp) {
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return (Irp->Flags & IRP_SYNCHRONOUS_API) || (f && (f->Flags & FO_SYNCHRONOUS_IO));
}

// ---------------------------------------------------------------- cancel

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&state().cancel_lock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&state().cancel_lock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
    require_irql_at_most(DISPATCH_LEVEL, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    mark_cancelled(Irp);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// ---------------------------------------------------------------- cancel-safe queue

namespace {

PIO_CSQ csq_of(PIRP irp, PIO_CSQ_IRP_CONTEXT* context) {
    auto* p = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[3]);
    *context = nullptr;
    if (!p) return nullptr;
    if (*p == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(p);
        return (*context)->Csq;
    }
    return reinterpret_cast<PIO_CSQ>(p);
}

void csq_cancel_routine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = csq_of(irp, &context);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

void csq_init(PIO_CSQ csq, ULONG type, PVOID insert, PIO_CSQ_REMOVE_IRP remove, PIO_CSQ_PEEK_NEXT_IRP peek,
              PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release, PIO_CSQ_COMPLETE_CANCELED_IRP complete) {
    csq->Type = type;
    csq->CsqInsertIrp = type == IO_TYPE_CSQ ? reinterpret_cast<PIO_CSQ_INSERT_IRP>(insert) : nullptr;
    csq->ReservePointer = type == IO_TYPE_CSQ_EX ? insert : nullptr;
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = acquire;
    csq->CsqReleaseLock = release;
    csq->CsqCompleteCanceledIrp = complete;
}

}  // namespace

NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    csq_init(Csq, IO_TYPE_CSQ, reinterpret_cast<PVOID>(CsqInsertIrp), CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock,
             CsqReleaseLock, CsqCompleteCanceledIrp);
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                           PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    csq_init(Csq, IO_TYPE_CSQ_EX, reinterpret_cast<PVOID>(CsqInsertIrp), CsqRemoveIrp, CsqPeekNextIrp,
             CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Irp = Irp;
        Context->Csq = Csq;
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    if (Csq->Type == IO_TYPE_CSQ_EX) {
        NTSTATUS st = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(Csq->ReservePointer)(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(st)) {
            if (Context) Context->Irp = nullptr;
            Irp->Tail.Overlay.DriverContext[3] = nullptr;
            Csq->CsqReleaseLock(Csq, irql);
            return st;
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, csq_cancel_routine);
    if (irp_cancelled(Irp) && IoSetCancelRoutine(Irp, nullptr)) {
        // Cancelled before the routine was in place: undo and complete.
        Csq->CsqRemoveIrp(Csq, Irp);
        if (Context) Context->Irp = nullptr;
        Irp->Tail.Overlay.DriverContext[3] = nullptr;
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}

void IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) { IoCsqInsertIrpEx(Csq, Irp, Context, nullptr); }

PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    if (irp) {
        if (IoSetCancelRoutine(irp, nullptr)) {
            Csq->CsqRemoveIrp(Csq, irp);
            Context->Irp = nullptr;
            irp->Tail.Overlay.DriverContext[3] = nullptr;
        } else {
            irp = nullptr;  // being cancelled: the cancel routine completes it
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    while (irp) {
        if (IoSetCancelRoutine(irp, nullptr)) {
            Csq->CsqRemoveIrp(Csq, irp);
            PIO_CSQ_IRP_CONTEXT context;
            csq_of(irp, &context);
            if (context) context->Irp = nullptr;
            irp->Tail.Overlay.DriverContext[3] = nullptr;
            break;
        }
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}
