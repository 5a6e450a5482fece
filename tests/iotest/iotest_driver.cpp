// The I/O path's test driver (see iotest_driver.h): written as a Windows
// driver is, on the platform's kernel calls only.
#include "iotest_driver.h"

#include <algorithm>
#include <cstring>

#include "kernel/ex.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/mm.h"
#include "kernel/rtl.h"
#include "kernel/section.h"
#include "kernel/zwreg.h"

namespace {

constexpr ULONG kTag = kernel::pool_tag("IoTs");

// Device extension of both devices, but DriverEntry sets up only the main device's. On the
// exclusive device these fields are not initialized, so dispatch keeps reads, device control and
// the cleanup drain away from it.
struct Extension {
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    IO_CSQ csq;
    // Guards reads. The csq takes it through csq_acquire and csq_release around its insert, remove
    // and peek callbacks, so those callbacks must not take it themselves.
    KSPIN_LOCK lock;
    LIST_ENTRY reads;
    // Runs complete_reads with this extension as context; IOCTL_IOTEST_COMPLETE_READS queues it.
    KDPC dpc;
    // Stamped into the first four bytes of each completed read. It is incremented before use, so
    // the first read carries 1.
    ULONG sequence;
};

// State shared by all requests, the two DPCs and unload. A null pointer or an empty interface_link
// means that the step which sets it has not happened, and unload tests most of these before
// undoing the step.
struct Driver {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT exclusive = nullptr;
    UNICODE_STRING interface_link{};
    // One zeroed contiguous page, allocated by the first IOCTL_IOTEST_MAP, reused by later ones
    // and freed in unload. IOCTL_IOTEST_PEEK reads it at this kernel address, while the caller
    // sees it through its own mapping.
    void* page = nullptr;
    IoTestStats stats{};
    KMUTEX mutex;  // the device's, as a card driver holds one: CREATE and LOCK take it
    // IOCTL_IOTEST_HOLD: the locked bytes and the timer that writes them.
    PMDL held = nullptr;
    // System-space mapping of the pages locked by held, which hold_tick can write in whatever
    // process its DPC interrupts. It goes stale once held is unlocked.
    uint8_t* held_bytes = nullptr;
    ULONG held_length = 0;
    ULONG held_ticks = 0;
    ULONG ticks_done = 0;
    KTIMER hold_timer;
    KDPC hold_dpc;
};
Driver g_driver;

// Owns the device mutex for the enclosing scope. In a "return finish(...)" the request is
// completed first and the mutex released afterwards, when the destructor runs.
struct Held {
    Held() { KeWaitForSingleObject(&g_driver.mutex, Executive, KernelMode, FALSE, nullptr); }
    ~Held() { KeReleaseMutex(&g_driver.mutex, FALSE); }
};

Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }
// The csq callbacks receive only the IO_CSQ pointer. Since it is embedded in Extension,
// subtracting its offset gives the owner.
Extension* ext_of(PIO_CSQ csq) { return CONTAINING_RECORD(csq, Extension, csq); }

// Completes the request and returns the same status, so that a dispatch routine can end with
// "return finish(...)" and its return value agrees with IoStatus. The IRP belongs to the I/O
// manager after this call and must not be touched again.
NTSTATUS finish(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// The counters change from request threads and from a DPC, possibly on several processors at once,
// so a plain increment could lose updates.
void count(uint32_t& c) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&c)); }

// The drivers' translation of their Win32-style codes into NTSTATUS.
NTSTATUS status_of(uint32_t code) {
    switch (code) {
    case 0: return STATUS_SUCCESS;
    case 1: return STATUS_ILLEGAL_FUNCTION;
    case 6: return STATUS_INVALID_HANDLE;
    case 14: return STATUS_SECTION_NOT_EXTENDED;
    case 21: return STATUS_DEVICE_NOT_READY;
    case 24: return STATUS_INFO_LENGTH_MISMATCH;
    case 32: return STATUS_SHARING_VIOLATION;
    case 55: return STATUS_DEVICE_DOES_NOT_EXIST;
    case 87: return STATUS_INVALID_PARAMETER;
    // These three codes share one status, so a caller cannot tell them apart from the result.
    case 101:
    case 106:
    case 2404: return STATUS_CONNECTION_IN_USE;
    case 120: return STATUS_NOT_IMPLEMENTED;
    case 232: return STATUS_PIPE_EMPTY;
    case 487: return STATUS_CONFLICTING_ADDRESSES;
    case 1009: return STATUS_REGISTRY_CORRUPT;
    case 1056: return STATUS_IMAGE_ALREADY_LOADED;
    case 1450: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// ---- the read queue

void csq_insert(PIO_CSQ csq, PIRP irp) { InsertTailList(&ext_of(csq)->reads, &irp->Tail.Overlay.ListEntry); }
void csq_remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
// Finds the next queued request after irp, or from the head when irp is null. A null file matches
// every request, which is how complete_reads takes the oldest; cleanup passes its file object.
// With reads A1, B1, A2 queued, a search for B from the head skips A1 and returns B1.
PIRP csq_peek(PIO_CSQ csq, PIRP irp, PVOID file) {
    LIST_ENTRY* head = &ext_of(csq)->reads;
    for (LIST_ENTRY* e = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
        PIRP p = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (!file || IoGetCurrentIrpStackLocation(p)->FileObject == file) return p;
    }
    return nullptr;
}
void csq_acquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&ext_of(csq)->lock, irql); }
void csq_release(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&ext_of(csq)->lock, irql); }
// Called by the csq when a queued request is cancelled, and directly by the cleanup loop. In both
// cases the request is already off the list, so what remains is to balance the queued count and
// complete it.
void csq_cancelled(PIO_CSQ, PIRP irp) {
    count(g_driver.stats.reads_cancelled);
    InterlockedDecrement(reinterpret_cast<volatile LONG*>(&g_driver.stats.reads_queued));
    finish(irp, STATUS_CANCELLED);
}

// Completes reads from the DPC: SystemArgument1 is the count, 2 the fill.
void complete_reads(PKDPC, PVOID context, PVOID arg1, PVOID arg2) {
    auto* e = static_cast<Extension*>(context);
    auto n = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(arg1));
    const auto fill = static_cast<uint8_t>(reinterpret_cast<ULONG_PTR>(arg2));
    while (n--) {
        // Removal and cancellation are settled inside the csq: a request returned here can no
        // longer be cancelled, so this DPC alone completes it. Null means the queue ran dry, and
        // the rest of the requested count is dropped.
        PIRP irp = IoCsqRemoveNextIrp(&e->csq, nullptr);
        if (!irp) break;
        InterlockedDecrement(reinterpret_cast<volatile LONG*>(&g_driver.stats.reads_queued));
        auto* sl = IoGetCurrentIrpStackLocation(irp);
        // The queue mixes real reads with IOCTL_IOTEST_PEND requests, which keep their length in
        // different members of the Parameters union.
        const ULONG length = sl->MajorFunction == IRP_MJ_READ ? sl->Parameters.Read.Length
                                                              : sl->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        std::memset(buf, fill, length);
        // The sequence number overwrites the start of the fill. For the first read, with length 8
        // and fill 0xAB, the buffer becomes 01 00 00 00 AB AB AB AB. Both places that queue
        // requests refuse lengths under 4, so the number fits.
        const ULONG seq = ++e->sequence;
        std::memcpy(buf, &seq, sizeof seq);
        count(g_driver.stats.reads_completed);
        g_driver.stats.last_boost = IO_SOUND_INCREMENT;
        // Completed by hand rather than through finish, which gives no priority boost to the
        // waiting thread.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = length;
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    }
}

// ---- a long-lived lock of the caller's memory

void hold_tick(PKDPC, PVOID, PVOID, PVOID) {
    // A tick already queued when the last one cancelled the timer ends here, so the count never
    // passes held_ticks.
    if (!g_driver.held_bytes || g_driver.ticks_done >= g_driver.held_ticks) return;
    const ULONG tick = ++g_driver.ticks_done;
    // The tick number goes to both ends of the buffer. With length 10, tick 3 lands in bytes 0 to
    // 3 and 6 to 9; with length 4 both copies hit the same bytes. A shorter buffer would be
    // overrun, hence the minimum in hold.
    std::memcpy(g_driver.held_bytes, &tick, sizeof tick);
    std::memcpy(g_driver.held_bytes + g_driver.held_length - sizeof tick, &tick, sizeof tick);
    if (tick == g_driver.held_ticks) KeCancelTimer(&g_driver.hold_timer);
}

// The order matters: cancelling stops new ticks, and the flush waits for a tick already queued or
// running. Only then can the pages be unlocked, as hold_tick writes through their mapping. Calling
// it with nothing held is harmless. The flush requires PASSIVE_LEVEL.
void release_hold() {
    KeCancelTimer(&g_driver.hold_timer);
    KeFlushQueuedDpcs();
    if (!g_driver.held) return;
    MmUnlockPages(g_driver.held);
    IoFreeMdl(g_driver.held);
    g_driver.held = nullptr;
    g_driver.held_bytes = nullptr;
}

NTSTATUS hold(PIRP irp, ULONG in) {
    IoTestHold h{};
    if (in < sizeof h) return finish(irp, STATUS_INVALID_PARAMETER);
    std::memcpy(&h, irp->AssociatedIrp.SystemBuffer, sizeof h);
    if (h.length < 4 || h.period_ms == 0) return finish(irp, STATUS_INVALID_PARAMETER);
    // Taken before the test of held, so two callers cannot both find it empty and lock memory.
    // Release takes the same mutex.
    Held held;
    if (g_driver.held) return finish(irp, STATUS_DEVICE_BUSY);
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(h.address), h.length, FALSE, FALSE, nullptr);
    if (!mdl) return finish(irp, STATUS_INVALID_PARAMETER);
    try {
        // Runs in the caller's thread, where the user address has meaning, and raises if the range
        // is not writable. The MDL is then not locked, so that path frees it without unlocking.
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    } catch (const NtStatusException&) {
        IoFreeMdl(mdl);
        return finish(irp, STATUS_INVALID_PARAMETER);
    }
    auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    if (!p) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // All the state is in place before the timer starts, because hold_tick may run as soon as it
    // expires. The MDL stays locked after this request completes, until release_hold.
    g_driver.held = mdl;
    g_driver.held_bytes = p;
    g_driver.held_length = h.length;
    g_driver.held_ticks = h.ticks;
    g_driver.ticks_done = 0;
    LARGE_INTEGER due;
    // Negative means relative to now, in units of 100 ns: a period of 5 ms gives -50000. The
    // repeat period passed to KeSetTimerEx is in milliseconds instead.
    due.QuadPart = -LONGLONG{h.period_ms} * 10000;
    KeSetTimerEx(&g_driver.hold_timer, due, LONG(h.period_ms), &g_driver.hold_dpc);
    return finish(irp, STATUS_SUCCESS);
}

// ---- device control

NTSTATUS map_page(PIRP irp, ULONG out) {
    if (out < sizeof(uint64_t)) return finish(irp, STATUS_BUFFER_TOO_SMALL);
    if (!g_driver.page) {
        PHYSICAL_ADDRESS highest;
        // Keeps the page below 4 GB of physical address space.
        highest.QuadPart = 0xFFFFFFFF;
        g_driver.page = MmAllocateContiguousMemory(PAGE_SIZE, highest);
        if (!g_driver.page) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
        std::memset(g_driver.page, 0, PAGE_SIZE);
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section;
    NTSTATUS st = ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa);
    if (!NT_SUCCESS(st)) return finish(irp, st);
    PVOID base = nullptr;
    SIZE_T size = PAGE_SIZE;
    // An offset into the physical memory section is a physical address, so the page's own address
    // selects it for the view.
    LARGE_INTEGER offset = MmGetPhysicalAddress(g_driver.page);
    // Maps into the current process, which is the caller's because the request is handled in its
    // thread. The first size is the commit size, the last the view size.
    st = ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &size, ViewShare, 0, PAGE_READWRITE);
    // The view holds its own reference to the section, so the handle can go at once, whether or
    // not the mapping worked.
    ZwClose(section);
    if (!NT_SUCCESS(st)) return finish(irp, st);
    const auto user = reinterpret_cast<uint64_t>(base);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &user, sizeof user);
    return finish(irp, STATUS_SUCCESS, sizeof user);
}

// Runs once the notification has been delivered; the pool block must stay alive until then.
void free_notification(PVOID n) { ExFreePoolWithTag(n, kTag); }

// Handles the main device's control codes. Most of them copy their arguments out of the system
// buffer, which input and output share, so the input must be read before a result is stored there.
// Each branch completes the request exactly once, except IOCTL_IOTEST_PEND, which leaves it to the
// queue.
NTSTATUS device_control(PDEVICE_OBJECT dev, PIRP irp) {
    auto* sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    auto* sys = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_IOTEST_ECHO:
        if (out < in) return finish(irp, STATUS_BUFFER_OVERFLOW, out);  // what fits is already there
        return finish(irp, STATUS_SUCCESS, in);
    case IOCTL_IOTEST_STATUS: {
        uint32_t code = 0;
        if (in < sizeof code) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&code, sys, sizeof code);
        return finish(irp, status_of(code));
    }
    case IOCTL_IOTEST_ADD: {
        // This code works on the caller's own addresses, with no system buffer between. They are
        // valid only in the caller's process, so the work is done here and not deferred.
        auto* a = static_cast<const uint32_t*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
        auto* b = static_cast<uint32_t*>(irp->UserBuffer);
        // Whole 32-bit elements present in both buffers: in 10 and out 16 give 2 elements, and 8
        // bytes are reported.
        const ULONG n = std::min(in, out) / 4;
        try {
            ProbeForRead(a, in, 4);
            ProbeForWrite(b, out, 4);
            for (ULONG i = 0; i < n; ++i) b[i] += a[i];
        } catch (const NtStatusException&) {
            return finish(irp, STATUS_INVALID_PARAMETER);
        }
        return finish(irp, STATUS_SUCCESS, n * 4);
    }
    case IOCTL_IOTEST_FILL: {
        // The output arrives as an MDL and the fill byte in the system buffer. An empty output
        // buffer has no MDL and is refused here.
        if (!irp->MdlAddress || in < 1) return finish(irp, STATUS_INVALID_PARAMETER);
        auto* p = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        if (!p) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
        std::memset(p, sys[0], MmGetMdlByteCount(irp->MdlAddress));
        return finish(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
    }
    case IOCTL_IOTEST_COMPLETE_READS: {
        IoTestComplete c{};
        if (in < sizeof c) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&c, sys, sizeof c);
        // The two values travel in the DPC's argument pointers, so nothing has to outlive this
        // request. It completes without waiting for the reads.
        KeInsertQueueDpc(&ext(dev)->dpc, reinterpret_cast<PVOID>(ULONG_PTR{c.count}),
                         reinterpret_cast<PVOID>(ULONG_PTR{c.fill}));
        return finish(irp, STATUS_SUCCESS);
    }
    case IOCTL_IOTEST_STATS:
        if (out < sizeof(IoTestStats)) return finish(irp, STATUS_BUFFER_TOO_SMALL);
        std::memcpy(sys, &g_driver.stats, sizeof(IoTestStats));
        return finish(irp, STATUS_SUCCESS, sizeof(IoTestStats));
    case IOCTL_IOTEST_MAP:
        return map_page(irp, out);
    case IOCTL_IOTEST_PEEK: {
        uint32_t offset = 0;
        if (in < 4 || out < 4 || !g_driver.page) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&offset, sys, 4);
        // The last offset allowed still leaves four bytes in the page: with 4096-byte pages 4092
        // passes and 4093 fails. Subtracting from PAGE_SIZE avoids the wrap that adding 4 to a
        // huge offset would cause.
        if (offset > PAGE_SIZE - 4) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(sys, static_cast<uint8_t*>(g_driver.page) + offset, 4);
        return finish(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_IOTEST_UNMAP: {
        uint64_t user = 0;
        if (in < 8) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&user, sys, 8);
        return finish(irp, ZwUnmapViewOfSection(NtCurrentProcess(), reinterpret_cast<PVOID>(user)));
    }
    case IOCTL_IOTEST_NOTIFY: {
        uint32_t cv[2];
        if (in < sizeof cv) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(cv, sys, sizeof cv);
        // The header up to the custom data plus the five 32-bit words of data below.
        constexpr USHORT size = offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) + 20;
        auto* n = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTag));
        if (!n) return finish(irp, STATUS_NO_MEMORY);
        n->Version = 1;
        n->Size = size;
        n->Event = kIoTestNotify;
        n->FileObject = nullptr;
        // Marks the notification as carrying no text.
        n->NameBufferOffset = -1;
        const uint32_t data[5] = {0, cv[0], cv[1], 0, 0};
        std::memcpy(n->CustomDataBuffer, data, sizeof data);
        // On success the block belongs to the notification and free_notification releases it; on
        // failure the callback does not run, so it is freed here.
        NTSTATUS st = IoReportTargetDeviceChangeAsynchronous(g_driver.pdo, n, free_notification, n);
        if (!NT_SUCCESS(st)) ExFreePoolWithTag(n, kTag);
        // The asynchronous report returns STATUS_PENDING when it succeeds, and a request must not
        // be completed with that status, so every success becomes STATUS_SUCCESS.
        return finish(irp, NT_SUCCESS(st) ? STATUS_SUCCESS : st);
    }
    case IOCTL_IOTEST_INTERFACE: {
        uint32_t enable = 0;
        if (in < 4) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&enable, sys, 4);
        return finish(irp, IoSetDeviceInterfaceState(&g_driver.interface_link, enable != 0));
    }
    case IOCTL_IOTEST_PEND:
        if (out < 4) return finish(irp, STATUS_BUFFER_TOO_SMALL);
        // Counted before the insert, since the request may be completed or cancelled, and the
        // count lowered, before IoCsqInsertIrp returns.
        count(g_driver.stats.reads_pended);
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_driver.stats.reads_queued));
        IoCsqInsertIrp(&ext(dev)->csq, irp, nullptr);
        // The insert marked the request pending, so this must be the return value. The request may
        // already be gone and cannot be looked at any more.
        return STATUS_PENDING;
    case IOCTL_IOTEST_HOLD:
        return hold(irp, in);
    case IOCTL_IOTEST_RELEASE: {
        Held held;
        release_hold();
        return finish(irp, STATUS_SUCCESS);
    }
    case IOCTL_IOTEST_LOCK: {
        IoTestLock l{};
        if (in < sizeof l) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&l, sys, sizeof l);
        Held held;  // through the unlock and the completion
        PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(l.address), l.length, FALSE, FALSE, nullptr);
        if (!mdl) return finish(irp, STATUS_INVALID_PARAMETER);
        try {
            MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
        } catch (const NtStatusException&) {
            IoFreeMdl(mdl);
            return finish(irp, STATUS_INVALID_PARAMETER);
        }
        auto* p = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        // Adds one to each byte through the system mapping, wrapping 255 to 0. If the mapping
        // failed the loop does nothing, and the shared cleanup below still unlocks and frees.
        for (ULONG i = 0; p && i < l.length; ++i) ++p[i];
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return finish(irp, p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
    }
    case IOCTL_IOTEST_POKE: {
        IoTestLock l{};
        if (in < sizeof l) return finish(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&l, sys, sizeof l);
        auto* p = reinterpret_cast<uint8_t*>(l.address);
        try {
            // A refused range is reported with the exception's own status, unlike
            // IOCTL_IOTEST_ADD, which turns it into STATUS_INVALID_PARAMETER.
            ProbeForWrite(p, l.length, 1);
        } catch (const NtStatusException& e) {
            return finish(irp, e.status);
        }
        for (ULONG i = 0; i < l.length; ++i) ++p[i];
        return finish(irp, STATUS_SUCCESS);
    }
    default:
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Single entry point for both devices. Opening, closing and writing work on either one; reads and
// control codes need the main device's extension.
NTSTATUS dispatch(PDEVICE_OBJECT dev, PIRP irp) {
    auto* sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: {
        const UNICODE_STRING& name = sl->FileObject->FileName;
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, u"\\{ref}");
        // Accepts an open of the device itself, with no trailing name, or of this one name in any
        // letter case.
        if (name.Length && !RtlEqualUnicodeString(&name, &ref, TRUE)) return finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        // An open therefore waits while IOCTL_IOTEST_LOCK or a hold request has the mutex. It also
        // keeps two opens from mixing their names in last_name.
        Held held;
        count(g_driver.stats.creates);
        std::memset(g_driver.stats.last_name, 0, sizeof g_driver.stats.last_name);
        // At most all but the last two bytes are copied, so the zeroed buffer keeps a terminator
        // and longer names are cut.
        std::memcpy(g_driver.stats.last_name, name.Buffer ? name.Buffer : u"",
                    std::min<size_t>(name.Length, sizeof g_driver.stats.last_name - 2));
        return finish(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLEANUP: {
        // The last handle to this file object is closed, so its waiting reads are cancelled; they
        // would otherwise keep the file object from closing. Reads from other opens stay queued.
        if (dev == g_driver.fdo)
            while (PIRP r = IoCsqRemoveNextIrp(&ext(dev)->csq, sl->FileObject)) csq_cancelled(&ext(dev)->csq, r);
        count(g_driver.stats.cleanups);
        return finish(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE:
        count(g_driver.stats.closes);
        return finish(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
        if (dev != g_driver.fdo) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (sl->Parameters.Read.Length < 4) return finish(irp, STATUS_BUFFER_TOO_SMALL);
        count(g_driver.stats.reads_pended);
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_driver.stats.reads_queued));
        IoCsqInsertIrp(&ext(dev)->csq, irp, nullptr);
        return STATUS_PENDING;
    case IRP_MJ_WRITE:
        // The data is discarded and the full length reported as written.
        return finish(irp, STATUS_SUCCESS, sl->Parameters.Write.Length);
    case IRP_MJ_DEVICE_CONTROL:
        if (dev != g_driver.fdo) return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
        return device_control(dev, irp);
    default:
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Also the error path of DriverEntry, so it has to cope with setup that stopped part way.
void unload(PDRIVER_OBJECT d) {
    // Comes first, while the timer, its DPC and the locked pages still exist.
    release_hold();
    if (g_driver.interface_link.Buffer) {
        // The interface is disabled before its name is freed, as the call needs the name.
        IoSetDeviceInterfaceState(&g_driver.interface_link, FALSE);
        RtlFreeUnicodeString(&g_driver.interface_link);
    }
    for (const char16_t* l : {u"\\DosDevices\\IoTest", u"\\DosDevices\\IoTestExcl"}) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, l);
        IoDeleteSymbolicLink(&link);
    }
    if (g_driver.page) MmFreeContiguousMemory(g_driver.page);
    if (g_driver.fdo) IoDetachDevice(ext(g_driver.fdo)->lower);
    while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
    g_driver = Driver{};
}

// If only the link fails, the device still exists and stays in out; the caller's unload deletes it
// through the driver's device list.
NTSTATUS make_device(PDRIVER_OBJECT d, const char16_t* name, const char16_t* link, BOOLEAN exclusive,
                     PDEVICE_OBJECT* out) {
    UNICODE_STRING n, l;
    RtlInitUnicodeString(&n, name);
    RtlInitUnicodeString(&l, link);
    NTSTATUS st = IoCreateDevice(d, sizeof(Extension), &n, FILE_DEVICE_UNKNOWN, 0, exclusive, out);
    if (NT_SUCCESS(st)) st = IoCreateSymbolicLink(&l, &n);
    return st;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    // The mutex, timer and DPC are set up right after the reset and before any step that can fail,
    // because unload cancels the timer on every error path.
    g_driver = Driver{};
    KeInitializeMutex(&g_driver.mutex, 0);
    KeInitializeTimerEx(&g_driver.hold_timer, NotificationTimer);
    KeInitializeDpc(&g_driver.hold_dpc, hold_tick, nullptr);
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
        d->MajorFunction[m] = dispatch;
    d->DriverUnload = unload;
    // Reports a device with no bus, slot or resources. The null g_driver.pdo asks for a new
    // physical device object, which the main device is attached to below.
    NTSTATUS st = IoReportDetectedDevice(d, InterfaceTypeUndefined, ULONG(-1), ULONG(-1), nullptr, nullptr, FALSE,
                                         &g_driver.pdo);
    if (NT_SUCCESS(st)) st = make_device(d, u"\\Device\\IoTest0", u"\\DosDevices\\IoTest", FALSE, &g_driver.fdo);
    if (NT_SUCCESS(st))
        st = make_device(d, u"\\Device\\IoTestExcl", u"\\DosDevices\\IoTestExcl", TRUE, &g_driver.exclusive);
    if (!NT_SUCCESS(st)) {
        unload(d);
        return st;
    }
    Extension* e = ext(g_driver.fdo);
    // Reads on the main device then arrive with a SystemBuffer, which complete_reads can fill from
    // a DPC in any process.
    g_driver.fdo->Flags |= DO_BUFFERED_IO;
    e->pdo = g_driver.pdo;
    e->lower = IoAttachDeviceToDeviceStack(g_driver.fdo, g_driver.pdo);
    KeInitializeSpinLock(&e->lock);
    InitializeListHead(&e->reads);
    IoCsqInitialize(&e->csq, csq_insert, csq_remove, csq_peek, csq_acquire, csq_release, csq_cancelled);
    KeInitializeDpc(&e->dpc, complete_reads, e);

    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, kIoTestReference);
    // Allocates the link name, which unload frees.
    st = IoRegisterDeviceInterface(g_driver.pdo, &kIoTestInterface, &ref, &g_driver.interface_link);
    if (NT_SUCCESS(st)) st = IoSetDeviceInterfaceState(&g_driver.interface_link, TRUE);
    HANDLE key;
    // The status is assigned inside the condition, so a key that cannot be opened also fails the
    // load.
    if (NT_SUCCESS(st) && NT_SUCCESS(st = IoOpenDeviceInterfaceRegistryKey(&g_driver.interface_link, KEY_ALL_ACCESS, &key))) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"Greeting");
        static const char16_t hello[] = u"hello";
        // The size is in bytes and includes the terminator, as REG_SZ expects: six 2-byte
        // characters make 12.
        st = ZwSetValueKey(key, &value, 0, REG_SZ, const_cast<char16_t*>(hello), sizeof hello);
        ZwClose(key);
    }
    if (!NT_SUCCESS(st)) unload(d);
    return st;
}
