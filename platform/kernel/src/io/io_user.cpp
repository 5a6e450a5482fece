// Requests from user mode: opening, closing, device control, read, write,
// cancel and the rundown of a thread's or process's requests.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/checked_copy.h"
#include "io/io_internal.h"
#include "kernel/ex.h"
#include "kernel/thread.h"
#include "machine/clock.h"
#include "machine/iorules.h"

namespace kernel::io {

static_assert(IRP_MJ_READ == iorules::kMajorRead && IRP_MJ_WRITE == iorules::kMajorWrite &&
              IRP_MJ_DEVICE_CONTROL == iorules::kMajorDeviceControl &&
              IRP_MJ_INTERNAL_DEVICE_CONTROL == iorules::kMajorInternalDeviceControl);
static_assert(DO_BUFFERED_IO == iorules::kDeviceBufferedIo && DO_DIRECT_IO == iorules::kDeviceDirectIo);

struct UserRequest {
    std::shared_ptr<UserCompletion> completion;
    iorules::Plan plan;
    PVOID user_output = nullptr;  // buffered copy-back target
    bool own_buffers = false;     // the requestor's own memory: a plain copy
    ULONG user_output_length = 0;
    bool output_writable = false;  // the requestor may write its output buffer
    ULONG returned = 0;            // output bytes handed back
    PEPROCESS process = nullptr;
    ULONG_PTR tag = 0;
    bool synchronous = false;
    bool position = false;  // a read or write that moves the file's position
    KEVENT done{};
    IO_STATUS_BLOCK iosb{};
    std::atomic<bool> finished{false};
};

namespace {

std::condition_variable& rundown_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// Copies within this host process without faulting: a requestor's buffer
// (its own memory, or simhost's copy of it) may go away while a request
// runs. False when a range is not mapped with the access.
using base::checked_copy;

bool copy_user(bool own, void* to, const void* from, size_t bytes) {
    if (!own) return checked_copy(to, from, bytes);
    std::memcpy(to, from, bytes);
    return true;
}

bool user_writable(PVOID address, ULONG length) {
    if (!length) return false;
    try {
        probe_user_buffer(address, length, true);
        return true;
    } catch (const NtStatusException&) {
        return false;
    }
}

// Removes the IRP from its thread's list and wakes rundown waiters.
void unlist(PIRP irp) {
    thread_list_remove(irp);
    std::lock_guard g(state().thread_lock);
    rundown_cv().notify_all();
}

}  // namespace

// ---------------------------------------------------------------- handles

UserFile::UserFile(std::shared_ptr<FileNode> node) : node_(std::move(node)) { add_handle(node_); }

UserFile::~UserFile() { close(); }

void UserFile::close() {
    if (!closed_.exchange(true, std::memory_order_acq_rel)) drop_handle(node_);
}

std::unique_ptr<UserFile> duplicate_user_file(const UserFile& file) {
    const auto& node = file.node();
    {
        std::lock_guard g(state().lock);
        if (file.closed() || node->handles == 0 || node->cleaned_up) return nullptr;
        ++node->handles;
    }
    return std::unique_ptr<UserFile>(new UserFile(node, UserFile::Counted{}));
}

PFILE_OBJECT UserFile::file_object() const { return node_->file; }

bool UserFile::synchronous() const { return (node_->file->Flags & FO_SYNCHRONOUS_IO) != 0; }

NTSTATUS user_create_file(std::u16string_view path, ACCESS_MASK access, ULONG share, ULONG options,
                          std::unique_ptr<UserFile>* out) {
    require_passive("user_create_file");
    std::shared_ptr<DeviceNode> dev;
    std::u16string rest;
    NTSTATUS st = resolve(path, &dev, &rest);
    if (!NT_SUCCESS(st)) return st;
    std::shared_ptr<FileNode> f;
    st = open_file(dev, rest, access, share, options, &f);
    if (!NT_SUCCESS(st)) return st;
    *out = std::make_unique<UserFile>(std::move(f));
    return st;
}

// ---------------------------------------------------------------- requests

void user_finish(PIRP irp) {
    IrpHeader* h = header_of(irp);
    std::shared_ptr<UserRequest> r = std::move(h->request);
    NTSTATUS st = irp->IoStatus.Status;
    const ULONG_PTR info = irp->IoStatus.Information;
    r->returned = iorules::returned_bytes(r->plan, st, info, r->user_output_length, r->output_writable);
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && r->returned &&
        !copy_user(r->own_buffers, r->user_output, irp->AssociatedIrp.SystemBuffer, r->returned)) {
        st = STATUS_ACCESS_VIOLATION;  // the buffer went away meanwhile
        r->returned = 0;
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kTagBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->MdlAddress) {
        unlock_user_buffer(irp->MdlAddress);
        irp->MdlAddress = nullptr;
    }
    PFILE_OBJECT f = irp->Tail.Overlay.OriginalFileObject;
    // A synchronous file runs one request at a time: its status and position
    // are the request's.
    if (r->synchronous) {
        if (r->position && NT_SUCCESS(st)) f->CurrentByteOffset.QuadPart += static_cast<LONGLONG>(info);
        f->FinalStatus = st;
    }
    const bool pending = irp->PendingReturned != FALSE;
    std::shared_ptr<FileNode> file = std::move(h->file);
    unlist(irp);
    release_irp(irp);
    r->iosb.Status = st;
    r->iosb.Information = info;
    r->finished.store(true, std::memory_order_release);
    if (r->synchronous)
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    else
        r->completion->completed(st, info, pending, r->returned);
    file.reset();  // may be the last reference: CLOSE follows
}

NTSTATUS user_io(UserFile& file, const UserIo& io, ULONG_PTR* information, ULONG* returned) {
    require_passive("user_io");
    if (information) *information = 0;
    if (returned) *returned = 0;
    if (!iorules::is_known(io.major)) return STATUS_INVALID_PARAMETER;
    if (file.closed()) return STATUS_INVALID_HANDLE;
    const auto& node = file.node();
    PFILE_OBJECT f = node->file;
    const bool sync = file.synchronous();
    if (!sync && !io.completion) return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> serial;
    if (sync) serial = std::unique_lock(node->sync_lock);

    PDEVICE_OBJECT top;
    {
        std::lock_guard g(state().lock);
        top = top_of(node->device->device);
    }
    auto r = std::make_shared<UserRequest>();
    r->completion = io.completion;
    r->process = current_process();
    r->tag = io.tag;
    r->synchronous = sync;
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);

    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IrpHeader* h = header_of(irp);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = f;
    if (sync) irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = io.major;
    sl->FileObject = f;

    // Buffers: a failed probe or copy ends the request before any driver sees it.
    auto system_buffer = [&](ULONG size) -> PVOID {
        if (!size) return nullptr;
        PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTagBuffer);
        if (!b) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        irp->AssociatedIrp.SystemBuffer = b;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        return b;
    };
    const iorules::Plan plan = iorules::plan(io.major, io.code, top->Flags);
    r->plan = plan;
    try {
        if (plan.control) {
            sl->Parameters.DeviceIoControl.IoControlCode = io.code;
            sl->Parameters.DeviceIoControl.InputBufferLength = io.in_length;
            sl->Parameters.DeviceIoControl.OutputBufferLength = io.out_length;
        } else {
            sl->Parameters.Read.Length = plan.output ? io.out_length : io.in_length;
            sl->Parameters.Read.ByteOffset.QuadPart = io.offset >= 0 ? io.offset : f->CurrentByteOffset.QuadPart;
            r->position = sync && io.offset < 0;
            irp->Flags |= plan.output ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        }
        // A read's buffer is its output, a write's its input.
        PVOID in = plan.control || plan.input ? io.in : nullptr;
        const ULONG in_length = plan.control || plan.input ? io.in_length : 0;
        PVOID out = plan.output ? io.out : nullptr;
        const ULONG out_length = plan.output ? io.out_length : 0;
        r->user_output_length = out_length;
        r->own_buffers = io.own_buffers;
        switch (plan.transfer) {
        case iorules::Transfer::neither:
            if (plan.control) sl->Parameters.DeviceIoControl.Type3InputBuffer = in;
            irp->UserBuffer = plan.control || plan.output ? out : in;
            r->output_writable = user_writable(out, out_length);
            break;
        case iorules::Transfer::buffered: {
            if (in_length) probe_user_buffer(in, in_length, false);
            if (out_length) probe_user_buffer(out, out_length, true);
            PVOID b = system_buffer(std::max(in_length, out_length));
            if (in_length && !copy_user(io.own_buffers, b, in, in_length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
            if (out_length) {
                irp->Flags |= IRP_INPUT_OPERATION;
                r->user_output = out;
                r->output_writable = true;
            }
            break;
        }
        case iorules::Transfer::direct:
            if (plan.control) {
                if (in_length) probe_user_buffer(in, in_length, false);
                PVOID b = system_buffer(in_length);
                if (in_length && !copy_user(io.own_buffers, b, in, in_length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
            }
            // A buffer with a length is locked, whatever its address: a NULL
            // one fails as any other the requestor does not own.
            if (const ULONG length = plan.output ? out_length : (plan.control ? 0 : in_length))
                irp->MdlAddress = lock_user_buffer(plan.output ? out : in, length, plan.lock_for_write);
            r->output_writable = plan.lock_for_write || user_writable(out, out_length);
            break;
        }
    } catch (const NtStatusException& e) {
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kTagBuffer);
        IoFreeIrp(irp);
        return e.status;
    }

    h->kind = IrpHeader::user;
    h->file = node;
    h->request = r;
    h->requestor = r->process;
    h->tag = r->tag;
    thread_list_insert(irp);
    NTSTATUS st = IoCallDriver(top, irp);
    if (sync && st == STATUS_PENDING) {
        KeWaitForSingleObject(&r->done, Executive, UserMode, FALSE, nullptr);
        st = r->iosb.Status;
    }
    // A request that failed at once leaves the caller's status block alone
    // (as the I/O manager does): no byte count for an error.
    if (st != STATUS_PENDING && r->finished.load(std::memory_order_acquire)) {
        if (!NT_ERROR(st) && information) *information = r->iosb.Information;
        if (returned) *returned = r->returned;
    }
    return st;
}

// ---------------------------------------------------------------- cancel and rundown

namespace {

// Takes a reference on every listed IRP that matches; the caller cancels
// and releases them.
template <class Match>
std::vector<PIRP> collect(Match match) {
    std::vector<PIRP> out;
    State& s = state();
    std::lock_guard g(s.thread_lock);
    for (auto& [thread, head] : s.thread_irps) {
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
            if (!match(thread, irp)) continue;
            InterlockedIncrement(&header_of(irp)->refs);
            out.push_back(irp);
        }
    }
    return out;
}

void cancel_all(const std::vector<PIRP>& irps) {
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
        release_irp(irp);
    }
}

template <class Match>
size_t cancel_and_wait(Match match, int64_t wait_ns) {
    cancel_all(collect(match));
    State& s = state();
    std::unique_lock lk(s.thread_lock);
    auto count = [&] {
        size_t n = 0;
        for (auto& [thread, head] : s.thread_irps)
            for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
                n += match(thread, CONTAINING_RECORD(e, IRP, ThreadListEntry));
        return n;
    };
    machine::clock().wait_until(lk, rundown_cv(), machine::clock().deadline_after(std::chrono::nanoseconds(wait_ns)),
                                [&] { return count() == 0; });
    return count();
}

PEPROCESS process_of(PIRP irp) { return header_of(irp)->requestor; }

}  // namespace

NTSTATUS user_cancel(UserFile& file, bool all_threads, ULONG_PTR tag) {
    if (file.closed()) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT f = file.file_object();
    PETHREAD me = PsGetCurrentThread();
    auto irps = collect([&](PETHREAD thread, PIRP irp) {
        if (irp->Tail.Overlay.OriginalFileObject != f) return false;
        if (!all_threads) return thread == me;
        return tag == 0 || header_of(irp)->tag == tag;
    });
    if (irps.empty()) return STATUS_NOT_FOUND;
    cancel_all(irps);
    return STATUS_SUCCESS;
}

size_t cancel_thread_io(PETHREAD thread, int64_t wait_ns) {
    return cancel_and_wait([thread](PETHREAD t, PIRP) { return t == thread; }, wait_ns);
}

size_t cancel_process_io(PEPROCESS process, int64_t wait_ns) {
    return cancel_and_wait([process](PETHREAD, PIRP irp) { return process_of(irp) == process; }, wait_ns);
}

size_t process_io_count(PEPROCESS process) {
    State& s = state();
    std::lock_guard g(s.thread_lock);
    size_t n = 0;
    for (auto& [thread, head] : s.thread_irps)
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            n += process_of(CONTAINING_RECORD(e, IRP, ThreadListEntry)) == process;
    return n;
}

// ---------------------------------------------------------------- device watches

NTSTATUS watch_device(UserFile& file, std::shared_ptr<DeviceEventSink> sink, WatchToken* token) {
    if (file.closed()) return STATUS_INVALID_HANDLE;
    State& s = state();
    std::lock_guard g(s.lock);
    PDEVICE_OBJECT bottom = file.node()->device->device;
    while (bottom->DeviceObjectExtension->attached_to) bottom = bottom->DeviceObjectExtension->attached_to;
    DeviceNode* pdo = bottom->DeviceObjectExtension;
    if (pdo->instance_id.empty() || pdo->deleted) return STATUS_INVALID_DEVICE_REQUEST;
    auto l = std::make_shared<TargetListener>();
    l->sink = std::move(sink);
    l->file = file.node();
    l->pdo = bottom;
    auto& v = pdo->listeners;
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    v.push_back(l);
    *token = l;
    return STATUS_SUCCESS;
}

}  // namespace kernel::io
