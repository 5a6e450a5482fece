// Requests from user mode: opening, closing, device control, read, write,
// cancel and the rundown of a thread's or process's requests.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "io_internal.h"
#include "kernel/ex.h"
#include "kernel/thread.h"
#include "machine/clock.h"

namespace kernel::io {

struct UserRequest {
    std::shared_ptr<UserCompletion> completion;
    PVOID user_output = nullptr;  // buffered copy-back target
    ULONG user_output_length = 0;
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
    const NTSTATUS st = irp->IoStatus.Status;
    const ULONG_PTR info = irp->IoStatus.Information;
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(st) && r->user_output) {
        ULONG_PTR n = std::min<ULONG_PTR>(info, r->user_output_length);
        if (n) std::memcpy(r->user_output, irp->AssociatedIrp.SystemBuffer, n);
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
        r->completion->completed(st, info, pending);
    file.reset();  // may be the last reference: CLOSE follows
}

NTSTATUS user_io(UserFile& file, const UserIo& io, ULONG_PTR* information) {
    require_passive("user_io");
    if (information) *information = 0;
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
    const ULONG device_flags = top->Flags;
    try {
        switch (io.major) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            sl->Parameters.DeviceIoControl.IoControlCode = io.code;
            sl->Parameters.DeviceIoControl.InputBufferLength = io.in_length;
            sl->Parameters.DeviceIoControl.OutputBufferLength = io.out_length;
            const ULONG method = METHOD_FROM_CTL_CODE(io.code);
            if (method == METHOD_NEITHER) {
                sl->Parameters.DeviceIoControl.Type3InputBuffer = io.in;
                irp->UserBuffer = io.out;
                break;
            }
            if (io.in_length) probe_user_buffer(io.in, io.in_length, false);
            if (method == METHOD_BUFFERED) {
                if (io.out_length) probe_user_buffer(io.out, io.out_length, true);
                PVOID b = system_buffer(std::max(io.in_length, io.out_length));
                if (io.in_length) std::memcpy(b, io.in, io.in_length);
                if (io.out_length) {
                    irp->Flags |= IRP_INPUT_OPERATION;
                    r->user_output = io.out;
                    r->user_output_length = io.out_length;
                }
            } else {
                PVOID b = system_buffer(io.in_length);
                if (io.in_length) std::memcpy(b, io.in, io.in_length);
                if (io.out_length)
                    irp->MdlAddress = lock_user_buffer(io.out, io.out_length, method == METHOD_OUT_DIRECT);
            }
            break;
        }
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            const bool read = io.major == IRP_MJ_READ;
            PVOID user = read ? io.out : io.in;
            const ULONG length = read ? io.out_length : io.in_length;
            sl->Parameters.Read.Length = length;
            sl->Parameters.Read.ByteOffset.QuadPart = io.offset >= 0 ? io.offset : f->CurrentByteOffset.QuadPart;
            r->position = sync && io.offset < 0;
            irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
            if (device_flags & DO_BUFFERED_IO) {
                if (length) probe_user_buffer(user, length, read);
                PVOID b = system_buffer(length);
                if (read) {
                    if (length) irp->Flags |= IRP_INPUT_OPERATION;
                    r->user_output = user;
                    r->user_output_length = length;
                } else if (length) {
                    std::memcpy(b, user, length);
                }
            } else if (device_flags & DO_DIRECT_IO) {
                if (length) irp->MdlAddress = lock_user_buffer(user, length, read);
            } else {
                irp->UserBuffer = user;
            }
            break;
        }
        default:
            IoFreeIrp(irp);
            return STATUS_INVALID_PARAMETER;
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
    if (st != STATUS_PENDING && !NT_ERROR(st) && information && r->finished.load(std::memory_order_acquire))
        *information = r->iosb.Information;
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
