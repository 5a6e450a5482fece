// The ASIO device protocol: the open contexts with their queues of reads,
// the clients, and the functions 0x800..0x81C with the error translation.
#include <cstring>

#include "asio/asio_clocks.h"
#include "asio/asio_engine.h"
#include "asio/asio_internal.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/sync.h"

namespace {

// Win32-style results of the functions.
enum : ULONG {
    // Only results with a case in AsioStatusOf reach the caller as a distinct NTSTATUS. The rest,
    // such as 13, 85, 195, 258, 1413, 1800 and 4002, come out as STATUS_UNSUCCESSFUL, so a new
    // code needs a case there if the client must tell it apart.
    AE_OK = 0,
    AE_INVALID_FUNCTION = 1,
    AE_INVALID_HANDLE = 6,
    AE_INVALID_DATA = 13,
    AE_OUTOFMEMORY = 14,
    AE_BAD_LENGTH = 24,
    AE_SHARING_VIOLATION = 32,
    AE_DEV_NOT_EXIST = 55,
    AE_INVALID_PARAMETER = 87,
    AE_ALREADY_ASSIGNED = 85,
    AE_CANNOT_MAKE = 101,
    AE_BUSY_DRIVE = 106,
    AE_CALL_NOT_IMPLEMENTED = 120,
    AE_INSUFFICIENT_BUFFER = 195,
    AE_NO_DATA = 232,
    AE_WAIT_TIMEOUT = 258,
    AE_INVALID_ADDRESS = 487,
    AE_INVALID_INDEX = 1413,
    AE_NO_SYSTEM_RESOURCES = 1450,
    AE_INVALID_PRIORITY = 1800,
    AE_DEVICE_IN_USE = 2404,
    AE_NO_CLOCK_LIST = 4002,
};

// Devices one request may name: every pair of eight cards at the most
// channels per direction.
constexpr ULONG kMaxRequestDevices = kAsioMaxChannels;
// Bounds the entry count of CREATE_BUFFERS before the count sizes a pool allocation and a copy
// from the caller's memory.
constexpr ULONG kMaxBufferInfos = kAsioMaxChannels * 2;

// Made by the first OPEN and deleted again, under g_ClientsMutex, as soon as it holds no client.
// It is therefore null whenever no client is live, and the lookups test for that first.
REFLIST* g_Clients;
PKMUTEX g_ClientsMutex;  // creation and deletion of the client list, OPEN's check
// Only incremented, by OPEN, so two clients do not get the same handle value even when the first
// is long gone.
volatile LONG64 g_NextHandle = 0x41534900000000;

// ---------------------------------------------------------------- read queue
ASIO_OPEN_CONTEXT* OpenOf(PIO_CSQ csq) { return CONTAINING_RECORD(csq, ASIO_OPEN_CONTEXT, Queue); }

// The Csq callbacks are run by the IoCsq routines, which take ReadsLock through CsqAcquire around
// insert, remove and peek. Insertion at the tail together with a peek from the head makes the
// oldest read the first one served.
void CsqInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&OpenOf(csq)->Reads, &irp->Tail.Overlay.ListEntry); }
void CsqRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
PIRP CsqPeek(PIO_CSQ csq, PIRP irp, PVOID peekContext) {
    ASIO_OPEN_CONTEXT* open = OpenOf(csq);
    // A null irp starts at the oldest read, any other continues after it; IoCsqRemoveNextIrp uses
    // the second form to step over a read whose cancellation has already begun. A null peekContext
    // matches every read, and that is how the callers here use it.
    PLIST_ENTRY e = irp ? irp->Tail.Overlay.ListEntry.Flink : open->Reads.Flink;
    for (; e != &open->Reads; e = e->Flink) {
        PIRP next = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (!peekContext || IoGetCurrentIrpStackLocation(next)->FileObject == peekContext) return next;
    }
    return nullptr;
}
void CsqAcquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&OpenOf(csq)->ReadsLock, irql); }
void CsqRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&OpenOf(csq)->ReadsLock, irql); }
// IoCsq calls this after it has taken the IRP off the queue and dropped the lock, so completing it
// here is allowed. DrainReads uses it for reads it removed itself, which are in the same
// condition.
void CsqCancelled(PIO_CSQ, PIRP irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Removal through the cancel-safe queue decides the race with a cancel: each read is either
// returned here or completed by its cancel routine, not both.
void DrainReads(ASIO_OPEN_CONTEXT* open) {
    while (PIRP irp = IoCsqRemoveNextIrp(&open->Queue, nullptr)) CsqCancelled(&open->Queue, irp);
}

// ---------------------------------------------------------------- clients
void DestroyClient(PVOID data) {
    // Frees only what OPEN allocated beside the element. Engine, slots and table must be gone by
    // then, which CloseClient sees to; OPEN also calls this directly for a client that never
    // entered the list, where Mutex may still be null.
    auto* c = static_cast<ASIO_CLIENT*>(data);
    if (c->Mutex) ExFreePoolWithTag(c->Mutex, TAG_THRP);
}

// The live client of the handle for this caller, with a reference.
ASIO_CLIENT* FindClient(ULONG64 handle, PFILE_OBJECT file) {
    // The handle alone is not enough: file object and process must match as well, so a handle
    // value used through another open, or from another process, finds nothing. On a match the
    // walk's reference passes to the caller, who drops it with ReleaseClient.
    if (!g_Clients) return nullptr;
    for (auto* c = static_cast<ASIO_CLIENT*>(ListFirstRef(g_Clients)); c;) {
        if (c->Handle == handle && c->FileObject == file && c->Process == PsGetCurrentProcess()) return c;
        // The next element is referenced before the current one is released; the other way round
        // the current element could go away while its link is still needed.
        auto* next = static_cast<ASIO_CLIENT*>(ListNextRef(g_Clients, c));
        ListRelease(g_Clients, c);
        c = next;
    }
    return nullptr;
}

// The live client of the file object whatever process asks, with a reference.
ASIO_CLIENT* FindClientOfFile(PFILE_OBJECT file) {
    // Used where the calling process need not be the client's: at cleanup and close, in OPEN's
    // duplicate check, and behind AsioClientOfFile.
    return g_Clients ? static_cast<ASIO_CLIENT*>(ListFindByField(g_Clients, offsetof(ASIO_CLIENT, FileObject), file))
                     : nullptr;
}

void ReleaseClient(ASIO_CLIENT* c) { ListRelease(g_Clients, c); }

// ---------------------------------------------------------------- caller buffers
struct Call {
    PFILE_OBJECT File;
    // Null when the request brought no input, which NeedIn turns into 87. Because this is the
    // driver's copy, values checked once cannot change before they are used.
    const UCHAR* In;  // the caller's input, copied once (nullptr: none)
    ULONG InLength;
    PVOID Out;  // the caller's output (user address)
    ULONG OutLength;
    // Bytes written to Out. DeviceControl reports it only when the function succeeded; on failure
    // the caller is told 0.
    ULONG_PTR Info;
    ASIO_CLIENT* Client;
};

// Copies the result to the caller's output: 87 when it cannot be written.
ULONG WriteOut(Call& call, const void* data, ULONG length) {
    // The output is a raw user address, so the probe and the copy must run in the caller's process
    // and inside the exception handler. Info is set only after the whole copy went through.
    if (length > call.OutLength) return AE_INSUFFICIENT_BUFFER;
    __try {
        ProbeForWrite(call.Out, length, 1);
        std::memcpy(call.Out, data, length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return AE_INVALID_PARAMETER;
    }
    call.Info = length;
    return AE_OK;
}

ULONG ReadOut(Call& call, void* data, ULONG length) {
    // For functions whose output buffer also carries input, such as the channel of
    // GET_CHANNEL_INFO or the entries of CREATE_BUFFERS. OutLength is not compared here; the
    // caller must have done that before.
    __try {
        ProbeForRead(call.Out, length, 1);
        std::memcpy(data, call.Out, length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return AE_INVALID_PARAMETER;
    }
    return AE_OK;
}

ULONG U32At(const Call& call, ULONG offset) {
    ULONG v;
    // Copied bytewise because the offset need not be aligned. The input must already be known to
    // hold offset + 4 bytes, which the minimum lengths in kLimits provide.
    std::memcpy(&v, call.In + offset, 4);
    return v;
}

// The common checks: input present and long enough, output likewise.
ULONG NeedIn(const Call& call, ULONG length) {
    // Absent input gives 87, short input 195.
    if (!call.In) return AE_INVALID_PARAMETER;
    return call.InLength < length ? AE_INSUFFICIENT_BUFFER : AE_OK;
}
ULONG NeedOut(const Call& call, ULONG length) {
    // A null or zero-length output gives 87 like absent input; one that exists but is too short
    // gives 195.
    if (!call.Out || call.OutLength == 0) return AE_INVALID_PARAMETER;
    return call.OutLength < length ? AE_INSUFFICIENT_BUFFER : AE_OK;
}

// ---------------------------------------------------------------- device table
void FreeTable(ASIO_CLIENT* c) {
    // The view goes before the pages: freed first, they would stay visible in the client's process
    // while already reused for something else.
    if (c->TableView) UnmapRecord(c->TableView);
    c->TableView = nullptr;
    if (c->Table) FreeContiguous(c->Table);
    c->Table = nullptr;
}

// The open's size-list view goes (in the calling process: EXIT and CLEANUP
// run in the owner's); with closing, no later call makes another.
void UnmapSizeList(ASIO_OPEN_CONTEXT* open, bool closing = false) {
    if (!open) return;
    // The mutex covers the view pointer and CleanedUp together, so MapBufferSizeList either
    // finishes before this and its view is unmapped here, or comes later and sees CleanedUp.
    WaitMutex(&open->SizeListMutex);
    if (open->SizeListView) UnmapRecord(open->SizeListView);
    open->SizeListView = nullptr;
    if (closing) open->CleanedUp = 1;
    KeReleaseMutex(&open->SizeListMutex, FALSE);
}

// ---------------------------------------------------------------- selection
ULONG ReleaseBuffers(ASIO_CLIENT* c);
ULONG Stop(ASIO_CLIENT* c);

void ReleaseDevices(ASIO_CLIENT* c) {
    // The teardown runs backwards through the set-up: stream, buffers, pairs, device ownership,
    // arrays. It also copes with a selection that BuildSelection left half made, since each array
    // is tested and AsioCloseSelectedPair does nothing for a slot that is not open.
    if (c->Running) Stop(c);
    ReleaseBuffers(c);
    const ULONG n = c->NumInputDevices + c->NumOutputDevices;
    for (ULONG i = 0; c->Slots && i < n; ++i) {
        ASIO_DEVICE* d = c->Slots[i].Device;
        if (!d) continue;
        if (c->Engine) AsioCloseSelectedPair(c->Engine, &c->Slots[i]);
        // Owner and Slot are cleared while the reference is still held; after the release the
        // device may no longer exist. From here another client can select it.
        d->Owner = nullptr;
        d->Slot = nullptr;
        AsioReleaseDevice(d);
    }
    if (c->Slots) ExFreePoolWithTag(c->Slots, TAG_UNI);
    c->Slots = nullptr;
    if (c->StartSlots) ExFreePoolWithTag(c->StartSlots, TAG_UNI);
    if (c->StartPairs) ExFreePoolWithTag(c->StartPairs, TAG_UNI);
    c->StartSlots = nullptr;
    c->StartPairs = nullptr;
    c->NumStartPairs = 0;
    c->NumInputDevices = c->NumOutputDevices = 0;
    if (ASIO_ENGINE* e = c->Engine) {
        // A status refill walks the pairs under the status mutex.
        WaitMutex(&e->StatusMutex);
        KIRQL irql;
        // Taken after the status mutex, never before it: the spin lock raises to DISPATCH_LEVEL,
        // where waiting for a mutex is not allowed.
        KeAcquireSpinLock(&e->Lock, &irql);
        e->NumCards = 0;
        e->NumPairs = 0;
        KeReleaseSpinLock(&e->Lock, irql);
        KeReleaseMutex(&e->StatusMutex, FALSE);
    }
}

// False after an INIT without devices until SELECT_DEVICES succeeds, and again after a release or
// when the last card used has left.
bool HasSelection(const ASIO_CLIENT* c) { return c->NumInputDevices + c->NumOutputDevices != 0; }

// The selection's engine side once the slots are laid out: the channel set
// with the client's clock setup, every pair opened for ASIO, the rate.
ULONG BuildSelection(ASIO_CLIENT* c, const ASIO_INIT_REQUEST* r, ULONG n) {
    // On failure only the local array is freed here. StartSlots, StartPairs and any opened pairs
    // stay recorded in the client, and SelectDevices undoes them with ReleaseDevices. n is at
    // least 1, as both ways in rule out an empty list.
    ASIO_ENGINE* e = c->Engine;
    auto* pairs = static_cast<CHANNEL_PAIR**>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CHANNEL_PAIR*) * n, TAG_UNI));
    c->StartSlots = static_cast<ASIO_DEVICE_SLOT**>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_DEVICE_SLOT*) * n, TAG_UNI));
    c->StartPairs = static_cast<CHANNEL_PAIR**>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CHANNEL_PAIR*) * n, TAG_UNI));
    if (!pairs || !c->StartSlots || !c->StartPairs) {
        if (pairs) ExFreePoolWithTag(pairs, TAG_UNI);
        return AE_OUTOFMEMORY;
    }
    // The pairs in the slots' order: inputs, then outputs.
    for (ULONG i = 0; i < n; ++i) pairs[i] = c->Slots[i].Device->Pair;
    const LONG set = AsioSetChannelSet(e, r->ClockSource, n, pairs);
    ExFreePoolWithTag(pairs, TAG_UNI);
    if (set != 1) return AE_CANNOT_MAKE;
    for (ULONG i = 0; i < n; ++i)
        if (AsioOpenSelectedPair(e, &c->Slots[i], c->SampleRate) != 1) return AE_DEVICE_IN_USE;  // the release closes the opened
    // The rate: the engine's now, or the one asked for once one was set.
    const ULONG current = AsioCurrentRate(e);
    // With RateState 0 the engine's own rate is kept and the request's ignored: engine at 48000,
    // request 96000, target 48000. Once RateState is 2, a later selection asking for 96000 targets
    // 96000.
    const ULONG target = c->RateState == 0 ? current : r->SampleRate;
    c->SampleRate = current;
    // A refused rate does not fail the selection. SampleRate then holds the engine's current rate,
    // set just above, and RateState is left as it was.
    if (AsioCanRate(e, target) && AsioSetRate(e, target)) {
        c->RateState = 2;
        c->SampleRate = target;
    }
    return AE_OK;
}

// The selection of a request whose length was checked.
ULONG SelectDevices(ASIO_CLIENT* c, const ASIO_INIT_REQUEST* r) {
    const ULONG n = r->NumDevices;
    // Works in two passes: the first finds and references every device without changing any, the
    // second lays out the slots and takes ownership. A bad id in the middle of the list thus
    // leaves no device marked as owned.
    auto* slots = static_cast<ASIO_DEVICE_SLOT*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_DEVICE_SLOT) * n, TAG_UNI));
    if (!slots) return AE_OUTOFMEMORY;
    // Inputs first, then outputs; each device found keeps a reference.
    ULONG inputs = 0, outputs = 0, result = AE_OK;
    ASIO_DEVICE** found = reinterpret_cast<ASIO_DEVICE**>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_DEVICE*) * n, TAG_UNI));
    if (!found) {
        ExFreePoolWithTag(slots, TAG_UNI);
        return AE_OUTOFMEMORY;
    }
    for (ULONG i = 0; i < n && result == AE_OK; ++i) {
        ASIO_DEVICE* d = AsioFindDevice(r->DeviceIds[i]);
        if (!d) {
            result = AE_DEV_NOT_EXIST;
            break;
        }
        bool twice = false;
        // Owner is set only in the second pass, so an id listed twice still looks free here.
        // Without this comparison one device would get two slots and be released twice.
        for (ULONG j = 0; j < i; ++j) twice = twice || found[j] == d;
        if (d->Owner || twice) {
            AsioReleaseDevice(d);
            result = AE_BUSY_DRIVE;
            break;
        }
        // Entries are filled without gaps, and ExAllocatePool2 returns zeroed memory, so the undo
        // loop below can stop at the first null entry.
        found[i] = d;
        ++(d->IsInput ? inputs : outputs);
    }
    const ULONG got = result == AE_OK ? n : 0;
    if (result != AE_OK)
        for (ULONG i = 0; i < n && found[i]; ++i) AsioReleaseDevice(found[i]);
    if (result == AE_OK) {
        // Inputs fill from 0 and outputs from the number of inputs, each side keeping the
        // request's order. A request for out, in, in, out has inputs = 2 and lands in slots 2, 0,
        // 1, 3.
        ULONG in = 0, out = inputs;
        for (ULONG i = 0; i < got; ++i) {
            ASIO_DEVICE_SLOT* s = &slots[found[i]->IsInput ? in++ : out++];
            s->Device = found[i];
            found[i]->Owner = c;
            found[i]->Slot = s;
        }
        c->Slots = slots;
        c->NumInputDevices = inputs;
        c->NumOutputDevices = outputs;
        c->ClockSource = r->ClockSource;
        result = BuildSelection(c, r, got);
        // By now the client owns slots and devices, so the release frees the slots and drops the
        // device references. Only the failure branch below frees the slots directly, because there
        // they were never handed to the client.
        if (result != AE_OK) ReleaseDevices(c);
    } else {
        ExFreePoolWithTag(slots, TAG_UNI);
    }
    ExFreePoolWithTag(found, TAG_UNI);
    return result;
}

// ---------------------------------------------------------------- functions
ULONG CopyClockList(ASIO_CLIENT* c) { return AsioCopyClockList(c); }

ULONG Exit(ASIO_CLIENT* c);

ULONG Init(ASIO_CLIENT* c, const ASIO_INIT_REQUEST* r) {
    // The priority and the list's length were checked on the caller's copy.
    // One engine per client: a second INIT is refused, the first stays.
    if (HasSelection(c) || c->Engine) return AE_ALREADY_ASSIGNED;
    // Only tested for zero here; nothing in this function calls it or stores it.
    if (r->Callback == 0) return AE_INVALID_ADDRESS;
    c->Engine = AsioMakeEngine(c);
    if (!c->Engine) return AE_NO_SYSTEM_RESOURCES;
    c->State = CLIENT_ENGINE_MADE;
    // The mode decides how later calls read channel numbers: relative to the selection when
    // devices are named here, as in the device table when none are. SELECT_DEVICES does not change
    // it.
    c->SelectionMode = r->NumDevices > 0 ? SELECT_FIXED : SELECT_DYNAMIC;
    if (c->SelectionMode == SELECT_FIXED) {
        const ULONG s = SelectDevices(c, r);
        // SelectDevices has already released whatever it took, so the engine is all that is left
        // to undo.
        if (s != AE_OK) {
            // Undone whole: the client is as OPEN left it.
            AsioDestroyEngine(c->Engine);
            c->Engine = nullptr;
            c->State = CLIENT_OPENED;
            return s;
        }
    }
    c->State = CLIENT_INITIALISED;
    // Held until EXIT: the thread may end first (a killed client's).
    c->InitThread = PsGetCurrentThread();
    ObReferenceObject(c->InitThread);
    c->Cookie = r->Cookie;
    c->Priority = r->Priority;
    c->EmulateInt32 = r->EmulateInt32;
    c->BufferSizeRequest = r->BufferSize;
    return CopyClockList(c);
}

ULONG Stop(ASIO_CLIENT* c) {
    // Without a selection this is 232, but stopping a stream that is not running succeeds.
    if (!HasSelection(c)) return AE_NO_DATA;
    if (c->Running) AsioStop(c->Engine);  // Running 0, the InitThread's priority 8
    return AE_OK;
}

// The start list emptied, the cards' buffer use dropped, the buffer bits
// and addresses cleared.
ULONG ReleaseBuffers(ASIO_CLIENT* c) {
    c->NumStartPairs = 0;
    for (ULONG i = 0; c->Slots && i < c->NumInputDevices + c->NumOutputDevices; ++i) {
        // SLOT_PAIR_OPEN and the remaining bits stay: the pairs are still open for ASIO, and a
        // later CREATE_BUFFERS can use them without a new selection.
        c->Slots[i].Flags &= ~(SLOT_EVEN_BUFFERS | SLOT_ODD_BUFFERS);
        for (PULONG& h : c->Slots[i].Halves) h = nullptr;
    }
    // Runs even when no buffers were made, since CreateBuffersFor and ReleaseDevices call this
    // without checking.
    if (c->Engine) AsioReleaseBuffers(c->Engine);
    c->BufferSize = 0;
    return AE_OK;
}

ULONG DisposeBuffers(ASIO_CLIENT* c) {
    // Having nothing selected counts as disposed, and no path here returns an error, so Exit
    // cannot be held up by this step. The stop comes first because the release unmaps the memory
    // the stream runs on.
    if (HasSelection(c)) {
        Stop(c);
        ReleaseBuffers(c);
    }
    return AE_OK;
}

// The selected slot of an ASIO channel, or nullptr. The channels of a
// fixed selection are numbered from 0 per direction in the order of its
// devices, two each, as GET_CHANNELS counts them; otherwise a channel is
// numbered as in the device table.
ASIO_DEVICE_SLOT* SlotOf(ASIO_CLIENT* c, ULONG isInput, ULONG channel) {
    if (!c->Slots) return nullptr;
    if (c->SelectionMode == SELECT_FIXED) {
        // Two channels share a slot. With 1 input and 2 output devices selected, output channel 3
        // gives index 1 and so Slots[1 + 1]; the caller picks the odd half with channel & 1.
        const ULONG index = channel / 2;
        if (isInput) return index < c->NumInputDevices ? &c->Slots[index] : nullptr;
        return index < c->NumOutputDevices ? &c->Slots[c->NumInputDevices + index] : nullptr;
    }
    // IsInput is compared for equality, so isInput has to be exactly 0 or 1. The channel is
    // rounded down to its pair: channel 5 looks for FirstChannel 4.
    for (ULONG i = 0; i < c->NumInputDevices + c->NumOutputDevices; ++i)
        if (c->Slots[i].Device->IsInput == isInput && c->Slots[i].Device->FirstChannel == (channel & ~1u))
            return &c->Slots[i];
    return nullptr;
}

ULONG CreateBuffersFor(Call& call, ASIO_CLIENT* c, ULONG count, ULONG size) {
    ASIO_ENGINE* e = c->Engine;
    ULONG v[4];
    AsioBufferLimits(e, &v[0], &v[1], &v[2], &v[3]);
    // v holds minimum, maximum, preferred and granularity. The test of v[3] keeps a zero
    // granularity from causing a division by zero.
    const bool fits = size >= v[0] && size <= v[1] && v[3] && size % v[3] == 0;
    // A size outside the limits becomes the preferred one, which must be
    // what was asked.
    if ((fits ? size : v[2]) != size) return AE_BAD_LENGTH;
    // The old stream and its views must be gone before the size changes, as the user addresses
    // handed out earlier belong to the old layout. If a later step fails, the client is left
    // stopped and without buffers.
    if (c->Running) Stop(c);
    ReleaseBuffers(c);
    if (!AsioSetBufferSize(e, size)) return AE_BAD_LENGTH;
    const ULONG slots = c->NumInputDevices + c->NumOutputDevices;
    for (ULONG i = 0; i < slots; ++i) {
        ASIO_DEVICE_SLOT& slot = c->Slots[i];
        if (!(slot.Flags & SLOT_PAIR_OPEN)) continue;
        // Read only after AsioSetBufferSize, so base and length are those that go with the new
        // size.
        slot.KernelBase = slot.Device->Pair->BufferStart;
        slot.FrameSize = slot.Device->Pair->Counter ? slot.Device->Pair->Counter->BufferLength : 0;
    }
    const SIZE_T bytes = sizeof(ASIO_BUFFER_INFO) * SIZE_T{count};
    auto* infos = static_cast<ASIO_BUFFER_INFO*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, TAG_UNI));
    if (!infos) {
        ReleaseBuffers(c);
        return AE_OUTOFMEMORY;
    }
    // The entries are both input and output, so they are worked on in a pool copy and written back
    // in one go. The caller sees addresses only if every entry succeeded.
    ULONG s = ReadOut(call, infos, static_cast<ULONG>(bytes));
    for (ULONG k = 0; s == AE_OK && k < count; ++k) {
        ASIO_BUFFER_INFO& info = infos[k];
        const auto channel = static_cast<ULONG>(info.ChannelNum);
        ASIO_DEVICE_SLOT* slot = SlotOf(c, info.IsInput ? 1 : 0, channel);
        if (!slot) {
            s = AE_INVALID_INDEX;
            break;
        }
        const ULONG parity = channel & 1;
        PULONG k0 = nullptr, k1 = nullptr;
        // The entry gets the user addresses of both halves, while k0 and k1 receive the driver's
        // addresses of the same memory.
        info.Buffers[0] = AsioBufferAddress(e, slot, parity, 0, &k0);
        info.Buffers[1] = AsioBufferAddress(e, slot, parity, 1, &k1);
        if (!info.Buffers[0] || !info.Buffers[1]) {
            s = AE_INVALID_DATA;
            break;
        }
        // Halves is filled only for the emulation, whose sample shifts run in the driver. The
        // index is 2 * parity + half, so the odd channel's first half is entry 2.
        if (c->EmulateInt32) {
            slot->Halves[2 * parity] = k0;
            slot->Halves[2 * parity + 1] = k1;
        }
        // Tested before the channel's bit is set, so a slot joins the start list once, however
        // many entries name its channels. The lists have room for one entry per slot and would
        // overrun otherwise.
        if (!(slot->Flags & (SLOT_EVEN_BUFFERS | SLOT_ODD_BUFFERS))) {
            c->StartSlots[c->NumStartPairs] = slot;
            c->StartPairs[c->NumStartPairs++] = slot->Device->Pair;
        }
        slot->Flags |= parity ? SLOT_ODD_BUFFERS : SLOT_EVEN_BUFFERS;
    }
    if (s == AE_OK) s = WriteOut(call, infos, static_cast<ULONG>(bytes));
    ExFreePoolWithTag(infos, TAG_UNI);
    if (s != AE_OK) {
        // Undoes the start list, the flags and the views of the entries already handled, so a
        // partial set of buffers does not survive an error.
        ReleaseBuffers(c);
        return s;
    }
    // Set last: ReleaseBuffers zeroes BufferSize, and the emulation's loops use it as the number
    // of samples to shift.
    c->BufferSize = size;
    c->BufferCount = count;
    return AE_OK;
}

ULONG Start(ASIO_CLIENT* c) {
    if (!HasSelection(c)) return AE_NO_DATA;
    // A second START neither resets the position nor touches the running stream.
    if (c->Running) return AE_OK;
    // It is the thread that called INIT that gets the priority, whichever thread calls START. The
    // reference taken in Init keeps that thread object valid even after the thread has ended.
    if (c->InitThread) KeSetPriorityThread(c->InitThread, static_cast<KPRIORITY>(c->Priority < 31 ? c->Priority : 31));
    c->SamplePosition = 0;
    return AsioStart(c->Engine) == 0 ? AE_OK : AE_WAIT_TIMEOUT;
}

ULONG SetInputMonitor(ASIO_CLIENT* c, const Call& call) {
    if (!HasSelection(c) || c->NumInputDevices == 0) return AE_NO_DATA;
    // Bytes 8 to 15 of the input are a user pointer to the settings. They are copied once into m
    // under the handler, and all checks and uses below work on that copy.
    ULONG64 address;
    std::memcpy(&address, call.In + 8, 8);
    if (address == 0) return AE_INVALID_PARAMETER;
    ASIO_INPUT_MONITOR m;
    __try {
        ProbeForRead(reinterpret_cast<PVOID>(address), sizeof m, 1);
        std::memcpy(&m, reinterpret_cast<const void*>(address), sizeof m);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return AE_INVALID_PARAMETER;
    }
    if (m.Gain < 0 || m.Pan < 0) return AE_INVALID_PARAMETER;
    // An input of -1 is accepted and changes nothing; other negative channels end in 1413 through
    // the null slot.
    if (m.Input == -1) return AE_OK;
    const ASIO_DEVICE_SLOT* in = m.Input >= 0 ? SlotOf(c, 1, static_cast<ULONG>(m.Input)) : nullptr;
    const ASIO_DEVICE_SLOT* out = m.Output >= 0 ? SlotOf(c, 0, static_cast<ULONG>(m.Output)) : nullptr;
    if (!in || !out) return AE_INVALID_INDEX;
    // The slots identify the pairs, and the lowest bit of each channel number tells which of the
    // pair's two channels is meant.
    AsioInputMonitor(c->Engine, in, static_cast<ULONG>(m.Input) & 1, out, static_cast<ULONG>(m.Output) & 1,
                     static_cast<ULONG>(m.Gain), m.State != 0);
    return AE_OK;
}

// The 32-bit emulation: the current half of every output channel with
// buffers shifted down to the card's 24 bits.
ULONG OutputReady(ASIO_CLIENT* c) {
    if (!c->EmulateInt32) return AE_CALL_NOT_IMPLEMENTED;
    if (!c->Running) return AE_OK;
    // CurrentIndex is the buffer named in the last switch message, so this handles the half the
    // client has just been asked to fill.
    const ULONG half = c->CurrentIndex & 1;
    for (ULONG i = c->NumInputDevices; i < c->NumInputDevices + c->NumOutputDevices; ++i)
        for (ULONG parity = 0; parity < 2; ++parity) {
            PULONG p = c->Slots[i].Halves[2 * parity + half];
            if (!p || !(c->Slots[i].Flags & (parity ? SLOT_ODD_BUFFERS : SLOT_EVEN_BUFFERS))) continue;
            // The shift is done in place on unsigned values, so 0x12345600 becomes 0x00123456 and
            // the top byte ends as zero. Calling it twice for the same switch would shift the
            // samples twice.
            for (ULONG k = 0; k < c->BufferSize; ++k) p[k] >>= 8;
        }
    return AE_OK;
}

ULONG Exit(ASIO_CLIENT* c) {
    // Only a client that has an engine can exit. The refusal with 85 covers one that was just
    // opened and one that has already exited.
    if (c->State != CLIENT_ENGINE_MADE && c->State != CLIENT_INITIALISED) return AE_ALREADY_ASSIGNED;
    const ULONG s = DisposeBuffers(c);
    if (s != AE_OK) return s;
    // Must come before the engine is destroyed: closing the pairs, releasing the buffers and
    // clearing the card count all go through c->Engine.
    ReleaseDevices(c);
    UnmapSizeList(c->OpenContext);
    AsioDestroyEngine(c->Engine);  // the status buffer goes with it
    c->Engine = nullptr;
    if (c->InitThread) ObDereferenceObject(c->InitThread);
    c->InitThread = nullptr;
    c->SampleRate = 0;
    c->RateState = 0;
    c->NumClocks = 0;
    // The client stays in the list with its handle valid. As it now has neither engine nor
    // selection, a new INIT is accepted on it.
    c->State = CLIENT_EXITED;
    return AE_OK;
}

// Exit when needed, then the client goes (its error keeps it).
ULONG CloseClient(ASIO_CLIENT* c) {
    if (c->State == CLIENT_ENGINE_MADE || c->State == CLIENT_INITIALISED) {
        const ULONG s = Exit(c);
        if (s != AE_OK) return s;
    }
    // The device table belongs to the client, not to the engine, so it outlives EXIT and goes only
    // here.
    FreeTable(c);
    // The caller still holds the client's mutex and unlocks it afterwards, so it must have a
    // reference of its own besides the creator's dropped here. When the element is really
    // destroyed, DestroyClient frees that mutex.
    if (ListMarkDead(g_Clients, c, DestroyClient)) ListRelease(g_Clients, c);  // the creator's
    return AE_OK;
}

ULONG Open(Call& call) {
    ULONG s = NeedOut(call, 8);
    if (s != AE_OK) return s;
    if (!g_ClientsMutex) return AE_OUTOFMEMORY;
    if (static_cast<ASIO_OPEN_CONTEXT*>(call.File->FsContext)->CleanedUp) return AE_INVALID_HANDLE;
    // Holds off every other creation and deletion of the list, so the search for an existing
    // client and the insertion of the new one act as a single step.
    WaitMutex(g_ClientsMutex);
    if (!g_Clients) g_Clients = ListCreate(sizeof(ASIO_CLIENT));
    ASIO_CLIENT* c = nullptr;
    if (!g_Clients) {
        s = AE_OUTOFMEMORY;
    } else if (ASIO_CLIENT* other = FindClientOfFile(call.File)) {
        s = AE_ALREADY_ASSIGNED;
        // A file object carries one client at a time. The search returned a reference, which must
        // go back even though the open is refused.
        ReleaseClient(other);
    } else if (!(c = static_cast<ASIO_CLIENT*>(ListNewElement(g_Clients)))) {
        s = AE_OUTOFMEMORY;
    } else {
        c->State = CLIENT_OPENED;
        // Kept for comparison only (a process object is never reused).
        c->Process = PsGetCurrentProcess();
        c->OpenThread = PsGetCurrentThread();
        c->FileObject = call.File;
        c->OpenContext = static_cast<ASIO_OPEN_CONTEXT*>(call.File->FsContext);
        c->Mutex = NewMutex();
        c->Handle = static_cast<ULONG64>(InterlockedIncrement64(&g_NextHandle));
        if (!c->Mutex) {
            DestroyClient(c);
            ListRelease(g_Clients, c);
            c = nullptr;
            s = AE_OUTOFMEMORY;
        } else {
            // The handle is delivered before the client is inserted. If the caller's buffer cannot
            // be written, no client remains in the list whose handle nobody knows.
            s = WriteOut(call, &c->Handle, 8);
            if (s == AE_OK) {
                ListInsert(g_Clients, c);
            } else {
                DestroyClient(c);
                ListRelease(g_Clients, c);
            }
        }
    }
    // Covers an OPEN that created the list and then failed, so an empty list does not stay behind.
    if (g_Clients && !ListFirst(g_Clients) && ListDelete(g_Clients)) g_Clients = nullptr;
    KeReleaseMutex(g_ClientsMutex, FALSE);
    return s;
}

ULONG MapDeviceTable(Call& call, ASIO_CLIENT* c) {
    const ULONG rebuild = U32At(call, 8);
    // A client that already has a table gets the same view again unless it asks for a rebuild. The
    // existing table is not updated for cards that came or went meanwhile.
    if (rebuild == 0 && c->Table) return WriteOut(call, &c->TableView->UserAddress, 8);
    if (!AsioHaveDevices()) return AE_NO_DATA;
    ULONG inputs = 0, outputs = 0;
    AsioCountPairs(&inputs, &outputs);
    // One block holds the header, then the inputs, then the outputs; the address arithmetic below
    // relies on that order.
    const SIZE_T size = sizeof(ASIO_DEVICE_TABLE) + sizeof(ASIO_DEVICE_ENTRY) * (SIZE_T{inputs} + outputs);
    auto* table = static_cast<ASIO_DEVICE_TABLE*>(AllocContiguous(size));
    if (!table) return AE_OUTOFMEMORY;
    auto* entries = reinterpret_cast<ASIO_DEVICE_ENTRY*>(table + 1);
    ULONG in = 0, out = inputs;
    // AsioNextDevice drops the reference on the device it is given, so the walk needs no release
    // as long as it runs to its end.
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d)) {
        const ULONG slot = d->IsInput ? in++ : out++;
        if (slot >= inputs + outputs || (d->IsInput && slot >= inputs)) continue;  // a card came meanwhile
        ASIO_DEVICE_ENTRY& e = entries[slot];
        e.Direction = d->IsInput ? 0 : 1;
        e.DeviceId = d->DeviceId;
        e.Reference = d->DeviceId;  // an opaque id, never a kernel address
        e.NumChannels = 2;
        // At most 32 bytes: a 32-character name has no terminator.
        const SIZE_T len = strnlen(d->Pair->Name, sizeof e.Name);
        std::memcpy(e.Name, d->Pair->Name, len);
    }
    table->NumInputDevices = inputs;
    table->NumOutputDevices = outputs;
    MAPPING_RECORD* view = MapToCallerRecord(table, size, PAGE_READONLY);
    if (!view) {
        FreeContiguous(table);
        return AE_NO_SYSTEM_RESOURCES;
    }
    const auto base = reinterpret_cast<ULONG64>(view->UserAddress);
    // These are addresses in the client's process, written through the kernel address because the
    // view itself is read-only. With 2 inputs, OutputDevices lies two entries behind InputDevices.
    table->InputDevices = base + sizeof(ASIO_DEVICE_TABLE);
    table->OutputDevices = base + sizeof(ASIO_DEVICE_TABLE) + sizeof(ASIO_DEVICE_ENTRY) * ULONG64{inputs};
    // The old table is given up only once the new one is filled and mapped, so a failed rebuild
    // leaves the client with the table it had.
    FreeTable(c);
    c->Table = table;
    c->TableSize = size;
    c->TableView = view;
    return WriteOut(call, &base, 8);
}

ULONG GetChannelInfo(Call& call, ASIO_CLIENT* c) {
    if (!AsioHaveDevices()) return AE_NO_DATA;
    ASIO_CHANNEL_INFO_EX info{};
    // The caller puts the channel and the direction in the first 8 bytes of its output buffer, and
    // the full record overwrites them at the end.
    ULONG s = ReadOut(call, &info, 8);
    if (s != AE_OK) return s;
    const ULONG isInput = info.IsInput ? 1 : 0;
    const auto channel = static_cast<ULONG>(info.Channel);
    ASIO_DEVICE* d = nullptr;
    ASIO_DEVICE_SLOT* slot = nullptr;
    if (c->SelectionMode == SELECT_FIXED) {
        slot = SlotOf(c, isInput, channel);
        if (!slot) return AE_INVALID_INDEX;
        // The slot already holds a reference on its device. The other branch takes a fresh one,
        // which is why the release below depends on the mode.
        d = slot->Device;
    } else {
        d = AsioFindDeviceByChannel(isInput, channel & ~1u);
        if (!d) return AE_INVALID_INDEX;
        slot = d->Slot;
    }
    info.IsActive = slot ? ((slot->Flags & ((channel & 1) ? SLOT_ODD_BUFFERS : SLOT_EVEN_BUFFERS)) != 0) : 0;
    info.ChannelGroup = 0;
    // With the emulation on, the client sees samples shifted to the full 32 bits, so type 27 is
    // reported as 18. Other types pass unchanged.
    info.Type = (c->EmulateInt32 && d->SampleType == 27) ? 18 : d->SampleType;
    // Counted from 1 across the cards: card offset 8, pair offset 2 and an odd input channel give
    // 8 + 2 + 1 + 1 = 12, named "DAW In 12".
    const ULONG number = d->Card->FirstChannel + d->Pair->FirstChannel + (channel & 1) + 1;
    RtlStringCbPrintfA(info.Name, sizeof info.Name, "DAW %s %u", isInput ? "In" : "Out", number);
    info.DeviceId = d->DeviceId;
    if (c->SelectionMode != SELECT_FIXED) AsioReleaseDevice(d);
    return WriteOut(call, &info, sizeof info);
}

// The order's ids: each card, each entry {block, direction}, the block's pairs.
ULONG OrderIds(ULONG* ids, ULONG capacity) {
    ULONG n = 0;
    for (ULONG card = 0; card < kAsioMaxCards; ++card) {
        CARD_CONTEXT* ctx = CardContextByNumber(static_cast<LONG>(card));
        if (!ctx) continue;
        // Entries alternate direction within a block: 0 is block 0's inputs, 1 its outputs, 2
        // block 1's inputs. Pairs without a block are left out.
        for (ULONG entry = 0; entry < 2 * kNumIoBlocks; ++entry) {
            const ULONG block = entry / 2, isInput = (entry % 2) == 0;
            for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
                if (d->Card == ctx && d->IsInput == isInput && d->Pair->Block && d->Pair->Block->Index == block) {
                    // The count goes on past the capacity, so a call with null ids returns the
                    // size needed, and a device that appears between two calls cannot write beyond
                    // the array.
                    if (ids && n < capacity) ids[n] = d->DeviceId;
                    ++n;
                }
        }
    }
    return n;
}

constexpr char kOrderName[] = "Dravik Vantor I Single/Multicard";

ULONG GetCardOrder(Call& call) {
    // There is a single order, index 0, matching the count of 1 that GET_CARD_ORDER_COUNT returns.
    if (U32At(call, 8) >= 1) return AE_INVALID_INDEX;
    ASIO_CARD_ORDER order{};
    order.NumDeviceIds = OrderIds(nullptr, 0);
    const ULONG cards = CardContextCount();
    if (cards <= 1) {
        std::strncpy(order.Name, kOrderName, sizeof order.Name - 1);
    } else {
        SIZE_T used = 0;
        for (ULONG i = 0; i < cards && used < sizeof order.Name - 1; ++i) {
            char part[96];
            // The first four cards are numbered and the later ones add just the name. Two cards
            // give "Card 1 ..., Card 2 ..." with the product name after each number.
            if (i < 4) RtlStringCbPrintfA(part, sizeof part, "%sCard %u %s", i ? ", " : "", i + 1, kOrderName);
            else RtlStringCbPrintfA(part, sizeof part, ", %s", kOrderName);
            const SIZE_T len = std::strlen(part), room = sizeof order.Name - 1 - used;
            // The text is cut where the field ends. One byte is always left over, and since the
            // record starts zeroed that byte is the terminator.
            std::memcpy(order.Name + used, part, len < room ? len : room);
            used += len < room ? len : room;
        }
    }
    return WriteOut(call, &order, sizeof order);
}

ULONG GetCardOrderIds(Call& call) {
    const ULONG capacity = call.Out ? call.OutLength / 4 : 0;
    // An unknown index or no room for even one id is a success with nothing written, not an error.
    if (U32At(call, 8) >= 1 || capacity == 0) return AE_OK;
    const ULONG total = OrderIds(nullptr, 0);
    // A short buffer gets the first ids only: 12 in total with 20 bytes of output gives a capacity
    // of 5, so 5 ids are returned.
    const ULONG n = total < capacity ? total : capacity;
    if (n == 0) return AE_OK;
    // Sized for the total rather than for n because OrderIds is told the total as its capacity.
    auto* ids = static_cast<ULONG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4ull * total, TAG_UNI));
    if (!ids) return AE_OUTOFMEMORY;
    OrderIds(ids, total);
    const ULONG s = WriteOut(call, ids, 4 * n);
    ExFreePoolWithTag(ids, TAG_UNI);
    return s;
}

ULONG MapBufferSizeList(Call& call) {
    // RunFunction calls this before its length table and client lookup, so the checks are made
    // here. The view hangs on the open, not on a client, and works before any OPEN function was
    // called.
    ULONG s = NeedOut(call, sizeof(ASIO_BUFFER_SIZE_LIST));
    if (s != AE_OK) return s;
    if (!call.In) return AE_INVALID_PARAMETER;
    const BUFFER_SIZE_LIST list = GetBufferSizeList();
    if (!list.Entries) return AE_NO_DATA;
    // One view per open, the previous one replaced; calls on one handle,
    // EXIT and CLEANUP take their turns.
    auto* open = static_cast<ASIO_OPEN_CONTEXT*>(call.File->FsContext);
    WaitMutex(&open->SizeListMutex);
    if (open->CleanedUp) {
        s = AE_INVALID_HANDLE;
    } else if (MAPPING_RECORD* view =
                   MapToCallerRecord(list.Entries, kBufferSizeListEntries * sizeof(ULONG), PAGE_READONLY)) {
        // The old view goes only after the new one exists, so a failed mapping leaves the caller's
        // earlier address valid.
        if (open->SizeListView) UnmapRecord(open->SizeListView);
        open->SizeListView = view;
        const ASIO_BUFFER_SIZE_LIST out{list.Count, reinterpret_cast<ULONG64>(view->UserAddress), list.MinSize,
                                        list.MaxSize};
        s = WriteOut(call, &out, sizeof out);
    } else {
        s = AE_NO_SYSTEM_RESOURCES;
    }
    KeReleaseMutex(&open->SizeListMutex, FALSE);
    return s;
}

// The clock side's functions (asio_protocol_clocks.cpp).
ULONG ClockFunction(Call& call, ASIO_CLIENT* c, ULONG fn) {
    return AsioClockFunction(c, fn, call.In, call.InLength, call.Out, call.OutLength, &call.Info);
}

// Functions that need the engine (made by INIT).
bool NeedsEngine(ULONG fn) {
    // Written as ranges, so it depends on the numeric order of the function codes: a function
    // added inside a range requires an engine without being named here.
    return (fn >= IOCTL_ASIO_GET_CHANNELS && fn <= IOCTL_ASIO_CREATE_BUFFERS) ||
           (fn >= IOCTL_ASIO_START && fn <= IOCTL_ASIO_SET_INPUT_MONITOR) || fn == IOCTL_ASIO_OUTPUT_READY ||
           fn == IOCTL_ASIO_GET_CHANNEL_STATES || fn == IOCTL_ASIO_SET_STATUS_BUFFER;
}

// Functions whose engine work takes the device mutex (starts, stops, pair
// opens and closes, buffer-size changes, the mixer's input monitor).
bool TakesDeviceMutex(ULONG fn) {
    // A new function that starts, stops, opens or closes pairs or changes buffers must be added
    // here; otherwise it would do so holding the client's mutex alone.
    switch (fn) {
        case IOCTL_ASIO_CLOSE:
        case IOCTL_ASIO_INIT:
        case IOCTL_ASIO_EXIT:
        case IOCTL_ASIO_CREATE_BUFFERS:
        case IOCTL_ASIO_DISPOSE_BUFFERS:
        case IOCTL_ASIO_START:
        case IOCTL_ASIO_STOP:
        case IOCTL_ASIO_SET_INPUT_MONITOR:
        case IOCTL_ASIO_SELECT_DEVICES:
        case IOCTL_ASIO_RELEASE_DEVICES: return true;
        default: return false;
    }
}

// Minimum input and output lengths (0: none needed).
struct Limits {
    ULONG In, Out;
};
// Indexed by function number minus that of OPEN, so the position of an entry is its meaning and a
// new function must extend the table at the right place. These are minimums only; variable lengths
// are checked again by the functions themselves.
constexpr Limits kLimits[kAsioFunctionCount] = {
    {0, 8},   {8, 0},  {12, 8}, {kAsioInitRequestHead, 0}, {8, 0}, {8, 8},  {8, 16}, {8, 8},   {12, 4}, {8, 4},
    {12, 0},  {12, 48}, {12, 8}, {8, 16}, {8, 56}, {16, 0}, {8, 0},  {8, 0},   {8, 0},  {16, 0},
    {8, 4},   {12, 68}, {12, 0}, {0, 20}, {8, 0},  {kAsioInitRequestHead, 0}, {8, 0}, {8, 4100}, {16, 0},
};

ULONG RunFunction(Call& call, ULONG fn) {
    if (fn == IOCTL_ASIO_OPEN) return Open(call);
    if (fn == IOCTL_ASIO_MAP_BUFFER_SIZE_LIST) return MapBufferSizeList(call);
    const Limits lim = kLimits[fn - IOCTL_ASIO_OPEN];
    ULONG s = NeedIn(call, lim.In);
    if (s == AE_OK && lim.Out) s = NeedOut(call, lim.Out);
    if (s != AE_OK) return s;
    ULONG64 handle;
    // Every function that gets this far starts its input with the client handle, and its minimum
    // input length covers those 8 bytes.
    std::memcpy(&handle, call.In, 8);
    ASIO_CLIENT* c = FindClient(handle, call.File);
    if (!c) return AE_INVALID_HANDLE;
    // The device mutex, where the function starts, stops, opens or closes
    // pairs or changes buffers, before the client's, as a card that leaves
    // under the device mutex takes each client's (AsioCardLeaves). Every
    // other function takes the client's alone: a streaming client's calls
    // never wait behind another client's start or a locked request.
    const bool device = TakesDeviceMutex(fn);
    if (device) DeviceMutexLock(TRUE);
    WaitMutex(c->Mutex);
    call.Client = c;
    // Read only once the mutex is held, since an EXIT or a CLOSE that ran during the wait may have
    // removed the engine.
    ASIO_ENGINE* e = c->Engine;
    if (c->State == 0) {
        // FindClient's reference keeps the memory valid during the wait, but not the client open;
        // State 0 marks one that was closed in between.
        s = AE_INVALID_HANDLE;  // closed while this call waited
    } else if (NeedsEngine(fn) && !e) {
        s = AE_NO_DATA;
    } else {
        switch (fn) {
            case IOCTL_ASIO_CLOSE:
                s = CloseClient(c);
                if (s == AE_OK) c->State = 0;
                break;
            case IOCTL_ASIO_MAP_DEVICE_TABLE: s = MapDeviceTable(call, c); break;
            case IOCTL_ASIO_INIT:
            case IOCTL_ASIO_SELECT_DEVICES: {
                ASIO_INIT_REQUEST head;
                // Only the fixed head is copied at first, as the number of ids is not yet checked
                // against the input that was actually sent.
                std::memcpy(&head, call.In, kAsioInitRequestHead);
                head.DeviceIds[0] = 0;
                // INIT checks the priority before the device list.
                if (fn == IOCTL_ASIO_INIT && head.Priority > 31) {
                    s = AE_INVALID_PRIORITY;
                    break;
                }
                if (head.NumDevices > kMaxRequestDevices) {
                    s = AE_INVALID_PARAMETER;
                    break;
                }
                if (call.InLength < kAsioInitRequestHead + 4ull * head.NumDevices) {
                    s = AE_INSUFFICIENT_BUFFER;
                    break;
                }
                // Room for at least one id even when none is named, because the structure declares
                // one element.
                const SIZE_T bytes = kAsioInitRequestHead + 4ull * (head.NumDevices ? head.NumDevices : 1);
                auto* r = static_cast<ASIO_INIT_REQUEST*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, TAG_UNI));
                if (!r) {
                    s = AE_OUTOFMEMORY;
                    break;
                }
                std::memcpy(r, call.In, kAsioInitRequestHead + 4ull * head.NumDevices);
                r->NumDevices = head.NumDevices;  // read once
                if (fn == IOCTL_ASIO_INIT) {
                    s = Init(c, r);
                } else if (!e) {
                    s = AE_NO_DATA;
                } else if (r->NumDevices == 0) {
                    s = AE_NO_DATA;
                } else if (HasSelection(c)) {
                    s = AE_ALREADY_ASSIGNED;  // a second selection without release
                } else {
                    s = SelectDevices(c, r);
                    if (s == AE_OK) CopyClockList(c);
                }
                ExFreePoolWithTag(r, TAG_UNI);
                break;
            }
            case IOCTL_ASIO_EXIT: s = Exit(c); break;
            case IOCTL_ASIO_GET_CHANNELS: {
                ULONG inputs = 2 * c->NumInputDevices, outputs = 2 * c->NumOutputDevices;
                // Without a selection the channels of all started cards are counted; with one,
                // only those selected.
                if (!HasSelection(c)) {
                    AsioCountPairs(&inputs, &outputs);
                    inputs *= 2;
                    outputs *= 2;
                }
                // Outputs come first: 3 input pairs and 4 output pairs are returned as {8, 6}.
                const ULONG out[2] = {outputs, inputs};
                s = WriteOut(call, out, sizeof out);
                break;
            }
            case IOCTL_ASIO_GET_BUFFER_SIZE: {
                ULONG v[4];
                AsioBufferLimits(e, &v[0], &v[1], &v[2], &v[3]);
                const ULONG want = c->BufferSizeRequest;
                // The size asked for at INIT is offered as the preferred one if it meets the
                // limits; otherwise the engine's preference stands.
                if (want >= v[0] && want <= v[1] && v[3] && want % v[3] == 0) v[2] = want;
                s = WriteOut(call, v, sizeof v);
                break;
            }
            case IOCTL_ASIO_GET_LATENCIES:
            case IOCTL_ASIO_CAN_SAMPLE_RATE:
            case IOCTL_ASIO_GET_SAMPLE_RATE:
            case IOCTL_ASIO_SET_SAMPLE_RATE:
            case IOCTL_ASIO_GET_CLOCK_SOURCES:
            case IOCTL_ASIO_SET_CLOCK_SOURCE: s = ClockFunction(call, c, fn); break;
            case IOCTL_ASIO_GET_SAMPLE_POSITION: {
                ULONG64 v[2] = {0, 0};
                KIRQL irql;
                // The lock covers only the two reads. The copy to the caller comes after it, since
                // user memory may need paging in and that cannot happen at DISPATCH_LEVEL.
                KeAcquireSpinLock(&e->Lock, &irql);
                if (c->Running) {
                    v[0] = c->SamplePosition;
                    v[1] = c->MessageTime;
                }
                KeReleaseSpinLock(&e->Lock, irql);
                s = WriteOut(call, v, sizeof v);
                break;
            }
            case IOCTL_ASIO_GET_CHANNEL_INFO: s = GetChannelInfo(call, c); break;
            case IOCTL_ASIO_CREATE_BUFFERS: {
                const auto count = static_cast<LONG>(U32At(call, 8));
                const ULONG size = U32At(call, 12);
                // The count is taken as signed, so a value with the top bit set is refused as less
                // than 1 instead of passing as a huge number.
                if (count < 1 || static_cast<ULONG>(count) > kMaxBufferInfos) {
                    s = AE_INVALID_PARAMETER;
                } else if (!call.Out || call.OutLength < 24ull * static_cast<ULONG>(count)) {
                    s = AE_INSUFFICIENT_BUFFER;
                } else if (!HasSelection(c)) {
                    s = AE_BAD_LENGTH;  // no card to set a size on
                } else {
                    s = CreateBuffersFor(call, c, static_cast<ULONG>(count), size);
                    if (s == AE_OK) call.Info = 24ull * static_cast<ULONG>(count);
                }
                break;
            }
            case IOCTL_ASIO_DISPOSE_BUFFERS: s = DisposeBuffers(c); break;
            case IOCTL_ASIO_START: s = Start(c); break;
            case IOCTL_ASIO_STOP: s = Stop(c); break;
            case IOCTL_ASIO_SET_INPUT_MONITOR: s = SetInputMonitor(c, call); break;
            case IOCTL_ASIO_GET_CARD_ORDER_COUNT: {
                const ULONG one = 1;
                s = WriteOut(call, &one, 4);
                break;
            }
            case IOCTL_ASIO_GET_CARD_ORDER: s = GetCardOrder(call); break;
            case IOCTL_ASIO_GET_CARD_ORDER_IDS: s = GetCardOrderIds(call); break;
            case IOCTL_ASIO_OUTPUT_READY: s = OutputReady(c); break;
            // Has no failure: s is still 0 from the length checks, and releasing without a
            // selection is harmless to the caller.
            case IOCTL_ASIO_RELEASE_DEVICES: ReleaseDevices(c); break;
            case IOCTL_ASIO_GET_CHANNEL_STATES:
            case IOCTL_ASIO_SET_STATUS_BUFFER: s = ClockFunction(call, c, fn); break;
            default: s = AE_INVALID_FUNCTION; break;
        }
    }
    // Unlocked in reverse order, the reference last: the mutex belongs to the client and might be
    // freed with it.
    KeReleaseMutex(c->Mutex, FALSE);
    if (device) DeviceMutexLock(FALSE);
    ReleaseClient(c);
    return s;
}

NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG fn = AsioFunctionOf(code);
    // Keeps fn within kLimits, which RunFunction indexes without a further test.
    if (fn < IOCTL_ASIO_OPEN || fn >= IOCTL_ASIO_OPEN + kAsioFunctionCount) return AsioStatusOf(AE_INVALID_FUNCTION);
    Call call{};
    call.File = stack->FileObject;
    // A handle that outlived the device (its last card went) serves nothing.
    if (!call.File || !call.File->FsContext || !g_DriverGlobal->AsioDevice) return STATUS_INVALID_DEVICE_REQUEST;
    call.InLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    // Both buffers come as raw user addresses, so the request has to be handled in the calling
    // thread and not deferred to another.
    call.Out = irp->UserBuffer;
    call.OutLength = call.Out ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
    // The input is read once, into the driver's own copy (at most what the
    // longest request can use).
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const ULONG longest = kAsioInitRequestHead + 4 * kMaxRequestDevices;
    const ULONG copy = call.InLength < longest ? call.InLength : longest;
    UCHAR* buffer = nullptr;
    ULONG s = AE_OK;
    if (in && call.InLength) {
        buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, copy, TAG_UNI));
        if (!buffer) return AsioStatusOf(AE_OUTOFMEMORY);
        __try {
            // The whole length the caller stated is probed, although at most the longest request
            // is copied.
            ProbeForRead(in, call.InLength, 1);
            std::memcpy(buffer, in, copy);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            s = AE_INVALID_PARAMETER;
        }
        call.In = buffer;
        if (call.InLength > copy) call.InLength = copy;  // nothing reads past the longest request
    }
    if (s == AE_OK) s = RunFunction(call, fn);
    if (buffer) ExFreePoolWithTag(buffer, TAG_UNI);
    // A failing function may already have set Info, so it is dropped here and the caller sees no
    // output length with an error.
    irp->IoStatus.Information = s == AE_OK ? call.Info : 0;
    return AsioStatusOf(s);
}

NTSTATUS Create(PIO_STACK_LOCATION stack) {
    auto* open = static_cast<ASIO_OPEN_CONTEXT*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_OPEN_CONTEXT), TAG_UNI));
    if (!open) return STATUS_NO_MEMORY;
    // The remaining fields, among them NextReadId and CleanedUp, start as zero because the pool
    // memory comes zeroed.
    open->FileObject = stack->FileObject;
    InitializeListHead(&open->Reads);
    KeInitializeSpinLock(&open->ReadsLock);
    KeInitializeMutex(&open->SizeListMutex, 0);
    IoCsqInitialize(&open->Queue, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease, CsqCancelled);
    // From here the file object carries the state of the open; the reads, the size list and every
    // client made on this file reach it through FsContext.
    stack->FileObject->FsContext = open;
    return STATUS_SUCCESS;
}

NTSTATUS Read(PIRP irp, PIO_STACK_LOCATION stack) {
    auto* open = stack->FileObject ? static_cast<ASIO_OPEN_CONTEXT*>(stack->FileObject->FsContext) : nullptr;
    if (!open || open->CleanedUp) return STATUS_INVALID_DEVICE_REQUEST;  // no read waits past the cleanup
    const ULONG length = stack->Parameters.Read.Length;
    // Only the header is required at this point. A read with too little room for the body is
    // queued and fails when a switch tries to use it.
    if (length < kAsioSwitchHeader) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::memset(bytes, 0, length);  // nothing of the pool goes back
    const ULONG rest = length - kAsioSwitchHeader;
    // Ids count from 1 for each open, in the order the reads arrive. AsioSendBufferSwitch keeps
    // the id when it fills in the rest.
    const ULONG64 id = InterlockedIncrement64(reinterpret_cast<volatile LONG64*>(&open->NextReadId));
    std::memcpy(bytes + 4, &rest, 4);
    std::memcpy(bytes + 8, &id, 8);
    // Marks the IRP pending and queues it. From then on a switch or a cancel may complete it at
    // any moment, so it must not be touched again here.
    IoCsqInsertIrp(&open->Queue, irp, nullptr);
    return STATUS_PENDING;
}

// The open goes at CLOSE, when no request on the file is in flight any more.
void FreeOpen(PFILE_OBJECT file) {
    auto* open = static_cast<ASIO_OPEN_CONTEXT*>(file->FsContext);
    if (!open) return;
    // Unlike Cleanup this frees the memory the queue lives in, so no read may still be on it.
    DrainReads(open);
    if (open->SizeListView) UnmapRecord(open->SizeListView);  // none after CLEANUP
    file->FsContext = nullptr;
    ExFreePoolWithTag(open, TAG_UNI);
}

// Whoever closes the last handle, the file's client goes.
void CloseClientOfFile(PFILE_OBJECT file) {
    if (ASIO_CLIENT* c = FindClientOfFile(file)) {
        // The same lock order as in RunFunction, the device mutex before the client's. The state
        // is checked after both waits, as a CLOSE request may have ended the client meanwhile.
        DeviceMutexLock(TRUE);
        WaitMutex(c->Mutex);
        if (c->State != 0) {
            CloseClient(c);  // an exit here cannot be refused
            c->State = 0;
        }
        KeReleaseMutex(c->Mutex, FALSE);
        DeviceMutexLock(FALSE);
        ReleaseClient(c);
    }
    if (g_ClientsMutex) {
        WaitMutex(g_ClientsMutex);
        // Run even when no client was found, so the list goes as soon as the last client has,
        // whichever path closed it.
        if (g_Clients && !ListFirst(g_Clients) && ListDelete(g_Clients)) g_Clients = nullptr;
        KeReleaseMutex(g_ClientsMutex, FALSE);
    }
}

// The client and the size-list view go in the owner's process; requests
// still in flight on the file find neither, and the open stays until CLOSE.
NTSTATUS Cleanup(PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    CloseClientOfFile(file);
    auto* open = static_cast<ASIO_OPEN_CONTEXT*>(file->FsContext);
    // Sets CleanedUp before the reads are drained, so Read refuses newcomers from that point.
    UnmapSizeList(open, true);
    if (open) DrainReads(open);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AsioStatusOf(ULONG code) {
    // The statuses are picked so that Windows' own translation hands the Win32 code back to the
    // application, which explains the odd ones: STATUS_PIPE_EMPTY becomes 232 and
    // STATUS_SECTION_NOT_EXTENDED 14. Codes 101 and 106 share the status of 2404 and arrive as
    // that.
    switch (code) {
        case AE_OK: return STATUS_SUCCESS;
        case AE_INVALID_FUNCTION: return STATUS_ILLEGAL_FUNCTION;
        case AE_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
        case AE_OUTOFMEMORY: return STATUS_SECTION_NOT_EXTENDED;  // 0xC0000087
        case 21: return STATUS_DEVICE_NOT_READY;
        case AE_BAD_LENGTH: return STATUS_INFO_LENGTH_MISMATCH;
        case AE_SHARING_VIOLATION: return STATUS_SHARING_VIOLATION;
        case AE_DEV_NOT_EXIST: return STATUS_DEVICE_DOES_NOT_EXIST;
        case AE_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
        case AE_CANNOT_MAKE:
        case AE_BUSY_DRIVE:
        case AE_DEVICE_IN_USE: return STATUS_CONNECTION_IN_USE;
        case AE_CALL_NOT_IMPLEMENTED: return STATUS_NOT_IMPLEMENTED;
        case AE_NO_DATA: return STATUS_PIPE_EMPTY;
        case AE_INVALID_ADDRESS: return STATUS_CONFLICTING_ADDRESSES;
        case 1009: return STATUS_REGISTRY_CORRUPT;
        case 1056: return STATUS_IMAGE_ALREADY_LOADED;
        case AE_NO_SYSTEM_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CreateAsioClients() {
    // May be called again while the mutex exists; it then keeps the one in use.
    if (!g_ClientsMutex) {
        g_ClientsMutex = NewMutex();
        if (!g_ClientsMutex) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void DeleteAsioClients() {
    // The mutex stays as long as a client list exists, because closing those clients still needs
    // it to delete the list.
    if (g_ClientsMutex && !g_Clients) {
        ExFreePoolWithTag(g_ClientsMutex, TAG_THRP);
        g_ClientsMutex = nullptr;
    }
}

void AsioSendBufferSwitch(ASIO_CLIENT* c, ULONG index) {
    // Both are updated even if no read is waiting, so GET_SAMPLE_POSITION and OUTPUT_READY follow
    // the stream through a missed switch.
    c->MessageTime = c->SwitchTime;
    c->CurrentIndex = index;
    ASIO_OPEN_CONTEXT* open = c->OpenContext;
    PIRP irp = open ? IoCsqRemoveNextIrp(&open->Queue, nullptr) : nullptr;
    if (!irp) {
        // Counted only while the client runs; a switch sent outside a stream is not a loss.
        if (c->Running) InterlockedIncrement64(&c->MissedSwitches);
        return;
    }
    auto* bytes = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // Cannot wrap below zero, since Read turned away anything shorter than the header. The
    // undersized read is used up by this switch, and the next one takes the next read.
    if (length - kAsioSwitchHeader < kAsioSwitchBody) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    ASIO_SWITCH_MSG msg;
    std::memcpy(&msg, bytes, sizeof msg);  // the header's read id and the zeroed rest
    msg.Code = NTFY_ASIO_SWITCH;
    msg.Length = kAsioSwitchBody;
    msg.Client = c->Handle;
    msg.BufferIndex = index;
    msg.Cookie = c->Cookie;
    ASIO_ENGINE* e = c->Engine;
    // A change the client learns of: a rate, and not the one it runs at (a
    // start re-applies the engine's own rate; a clock without signal tells 0).
    msg.RateChanged = 0;
    if (e && e->RateChanged) {
        // A client at 48000 with NewRate 44100 gets the flag once and is at 44100 from then on.
        // With NewRate 48000 or 0 nothing is announced, yet the engine's flag is cleared either
        // way.
        if (e->NewRate && e->NewRate != c->SampleRate) {
            msg.RateChanged = 1;
            c->SampleRate = e->NewRate;
        }
        e->RateChanged = 0;
    }
    msg.SampleRate = c->SampleRate;
    msg.SamplePosition = c->SamplePosition;
    msg.SystemTime = c->MessageTime;
    CARD_CONTEXT* first = FirstCardContext();
    msg.InterruptTime = first ? first->DpcSnapshot.TimeNs : 0;
    std::memcpy(bytes, &msg, sizeof msg);
    // The 32-bit emulation: the half the host reads now, input channels
    // with buffers only, up to the card's full scale.
    if (c->EmulateInt32)
        for (ULONG i = 0; c->Slots && i < c->NumInputDevices; ++i)
            for (ULONG parity = 0; parity < 2; ++parity) {
                PULONG p = c->Slots[i].Halves[2 * parity + (index & 1)];
                if (!p || !(c->Slots[i].Flags & (parity ? SLOT_ODD_BUFFERS : SLOT_EVEN_BUFFERS))) continue;
                // The reverse of OutputReady: 0x00123456 becomes 0x12345600. It is done before the
                // read completes, because the client may use the buffer as soon as it wakes.
                for (ULONG k = 0; k < c->BufferSize; ++k) p[k] <<= 8;
            }
    const bool running = c->Running != 0;
    // A client that is not running still has its read completed, but with an error and no data, so
    // a waiting thread does not hang.
    irp->IoStatus.Status = running ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    irp->IoStatus.Information = running ? length : 0;
    IoCompleteRequest(irp, 8);
}

ASIO_CLIENT* AsioClientOfFile(PFILE_OBJECT file) { return FindClientOfFile(file); }

namespace {

// The missed switches of the live clients f(handle) picks, summed.
template <class F>
ULONG64 MissedSwitchesOf(F&& picks) {
    if (!g_Clients) return 0;
    ULONG64 missed = 0;
    for (auto* c = static_cast<ASIO_CLIENT*>(ListFirstRef(g_Clients)); c;) {
        // Exchanging 0 for 0 changes nothing and serves as an atomic 64-bit read, as the DPC may
        // be incrementing the counter.
        if (picks(c->Handle)) missed += static_cast<ULONG64>(InterlockedCompareExchange64(&c->MissedSwitches, 0, 0));
        auto* next = static_cast<ASIO_CLIENT*>(ListNextRef(g_Clients, c));
        ListRelease(g_Clients, c);
        c = next;
    }
    return missed;
}

}  // namespace

ULONG64 AsioMissedSwitches(ULONG64 clientHandle) {
    return MissedSwitchesOf([&](ULONG64 h) { return h == clientHandle; });
}

ULONG64 AsioMissedSwitchesOfAll() {
    return MissedSwitchesOf([](ULONG64) { return true; });
}

void AsioCardLeaves(CARD_CONTEXT* card) {
    if (!g_Clients || !card) return;
    for (auto* c = static_cast<ASIO_CLIENT*>(ListFirstRef(g_Clients)); c;) {
        // The caller holds the device mutex, so this keeps the order of RunFunction and each
        // client's own functions stay out while its slots are rearranged.
        WaitMutex(c->Mutex);
        ASIO_ENGINE* e = c->Engine;
        bool holds = false;
        for (ULONG k = 0; e && k < e->NumCards; ++k) holds = holds || e->Cards[k] == card;
        const ULONG n = c->NumInputDevices + c->NumOutputDevices;
        // The slots are looked at besides the engine's card list, so a client counts as a holder
        // if either of them names the card.
        for (ULONG i = 0; c->Slots && i < n; ++i) holds = holds || c->Slots[i].Device->Card == card;
        if (e && c->State != 0 && holds) {
            // The stream ends: its cycles named this card.
            const bool wasRunning = c->Running != 0;
            if (wasRunning) Stop(c);
            // Runs while the card is still in the engine's list; AsioEngineDropCard then removes
            // it.
            AsioReleaseCardBuffers(e, card);
            AsioEngineDropCard(e, card);
            // The card's slots go; the others move up, inputs still first.
            ULONG kept = 0, inputs = 0;
            for (ULONG i = 0; i < n; ++i) {
                ASIO_DEVICE_SLOT& slot = c->Slots[i];
                if (slot.Device->Card == card) {
                    AsioCloseSelectedPair(e, &slot);
                    slot.Device->Owner = nullptr;
                    slot.Device->Slot = nullptr;
                    AsioReleaseDevice(slot.Device);
                    continue;
                }
                inputs += slot.Device->IsInput ? 1 : 0;
                // kept never exceeds i, so moving down overwrites only slots already dealt with.
                // The device's pointer back must follow the move. With inputs A, B and outputs A,
                // B, losing card A leaves input B in slot 0 and output B in slot 1.
                c->Slots[kept] = slot;
                c->Slots[kept].Device->Slot = &c->Slots[kept];
                ++kept;
            }
            c->NumInputDevices = inputs;
            c->NumOutputDevices = kept - inputs;
            // The start list again from the slots that keep their buffers.
            c->NumStartPairs = 0;
            for (ULONG i = 0; i < kept; ++i)
                if (c->Slots[i].Flags & (SLOT_EVEN_BUFFERS | SLOT_ODD_BUFFERS)) {
                    // The list holds addresses inside Slots, whose contents have just moved, so
                    // the old entries may now name a different device.
                    c->StartSlots[c->NumStartPairs] = &c->Slots[i];
                    c->StartPairs[c->NumStartPairs++] = c->Slots[i].Device->Pair;
                }
            // The client's reads end: the stream it waited for is over.
            if (wasRunning && c->OpenContext)
                while (PIRP irp = IoCsqRemoveNextIrp(&c->OpenContext->Queue, nullptr)) {
                    // The same status a switch gives a client that is not running, so the reading
                    // thread sees one kind of end for both cases.
                    irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
                    irp->IoStatus.Information = 0;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                }
        }
        // Every engine's clock list names every card's sources.
        if (e) {
            // Done for engines that do not use the card too, followed by a new copy of the
            // client's own list of clock names, which was made from the engine's.
            AsioClocksForgetCard(e, card);
            AsioCopyClockList(c);
        }
        KeReleaseMutex(c->Mutex, FALSE);
        auto* next = static_cast<ASIO_CLIENT*>(ListNextRef(g_Clients, c));
        ListRelease(g_Clients, c);
        c = next;
    }
}

void AsioReleaseClient(ASIO_CLIENT* client) { ReleaseClient(client); }

NTSTATUS AsioDispatch(DEVICE_PRIVATE_HEADER*, PIRP irp, PIO_STACK_LOCATION stack) {
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: return stack->FileObject ? Create(stack) : STATUS_INVALID_DEVICE_REQUEST;
        // A read that was queued returns STATUS_PENDING through here; it is completed later by a
        // switch, a cancel, a leaving card or the cleanup.
        case IRP_MJ_READ: return Read(irp, stack);
        case IRP_MJ_DEVICE_CONTROL: return DeviceControl(irp, stack);
        case IRP_MJ_CLEANUP: return stack->FileObject ? Cleanup(stack) : STATUS_SUCCESS;
        case IRP_MJ_CLOSE:
            if (stack->FileObject) {
                CloseClientOfFile(stack->FileObject);  // one an OPEN in flight at CLEANUP made
                FreeOpen(stack->FileObject);
            }
            return STATUS_SUCCESS;
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}
