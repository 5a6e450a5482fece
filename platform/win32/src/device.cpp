// Device files and their requests.
#include "win32/device.h"
#include "win32/file.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <span>

#include "base/checked_copy.h"
#include "base/machine_root.h"
#include "base/text.h"
#include "machine/iorules.h"
#include "win32/device_transport.h"
#include "win32/handle.h"
#include "win32/rtlerror.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace win32 {

namespace {

constexpr UCHAR kRead = iorules::kMajorRead;
constexpr UCHAR kWrite = iorules::kMajorWrite;
constexpr UCHAR kDeviceControl = iorules::kMajorDeviceControl;

// The mutex and the slot below are allocated once and never destroyed, so code that runs during
// static destruction can still use them. The slot is read and written with this lock held.
std::mutex& transport_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<DeviceTransport>& transport_slot() {
    static auto* t = new std::shared_ptr<DeviceTransport>;
    return *t;
}

BOOL fail(NTSTATUS st) {
    SetLastError(RtlNtStatusToDosError(st));
    return FALSE;
}

// The order carries the meaning: the count goes first, then the status with release. A thread that
// reads a final status through load_status() therefore also sees the count that belongs to it.
// Swapped, a poller could take a finished status with an old count.
void store_status(OVERLAPPED* ov, NTSTATUS st, ULONG_PTR info) {
    __atomic_store_n(&ov->InternalHigh, info, __ATOMIC_RELAXED);
    // The step through ULONG stops sign extension: STATUS_INVALID_HANDLE is stored as 0xC0000008,
    // not as 0xFFFFFFFFC0000008.
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(st)), __ATOMIC_RELEASE);
}

NTSTATUS load_status(const OVERLAPPED* ov) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)));
}

HANDLE event_handle(const OVERLAPPED* ov) {
    // The low bit of hEvent only keeps a completion port away.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR{1});
}

pid_t g_pid = getpid();  // this process, as the memory calls name it
// Without this handler a forked child would keep the parent's pid, and its probes would test the
// parent's memory instead of its own.
const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] { g_pid = getpid(); });


}  // namespace

// Checks run from handle to type to access, and *set is written only on success. The stored
// function owns a reference to the event, so it still works after the program closes the handle.
NTSTATUS program_event(HANDLE handle, ACCESS_MASK desired, std::function<void()>* set) {
    ACCESS_MASK granted = 0;
    auto object = lookup_handle(handle, &granted);
    if (!object) return STATUS_INVALID_HANDLE;
    auto event = std::dynamic_pointer_cast<Event>(object);
    if (!event) return STATUS_OBJECT_TYPE_MISMATCH;
    // GENERIC_ALL passes any request; otherwise each desired bit must have been granted. Desired
    // 0x2 with granted 0x1 leaves 0x2 and is denied.
    if (!(granted & GENERIC_ALL) && (desired & ~granted)) return STATUS_ACCESS_DENIED;
    *set = [event] { event->set(); };
    return STATUS_SUCCESS;
}

bool copy_from_program(void* to, const void* from, size_t bytes) { return base::checked_copy(to, from, bytes); }
bool copy_to_program(void* to, const void* from, size_t bytes) { return base::checked_copy(to, from, bytes); }

namespace {

// Both ends are inclusive, so a range that reaches the last byte of the address space needs no end
// value past it.
struct Range {
    uintptr_t first, last;
};

// One byte of each page of the ranges (a page has one access for all its
// bytes), many pages a call. A write probe copies each byte onto itself:
// the kernel reads it and writes it back, so both accesses are proved.
bool probe_ranges(std::span<const Range> ranges, bool write) {
    (void)g_fork_hook;
    constexpr size_t kBatch = 256;
    iovec local[kBatch], remote[kBatch];
    char scratch[kBatch];
    size_t next = 0;  // of ranges
    uintptr_t page = ranges.empty() ? 0 : ranges[0].first & ~uintptr_t{4095};
    for (;;) {
        size_t k = 0;
        bool more = next < ranges.size();
        while (k < kBatch && more) {
            const Range& r = ranges[next];
            // The first page is probed at the buffer's own first byte, later ones at their start.
            // Four bytes at 0x1ffe have their last byte at 0x2001, so the probed bytes are 0x1ffe
            // and 0x2000.
            auto* at = reinterpret_cast<char*>(std::max(page, r.first));
            remote[k] = {at, 1};
            local[k] = {write ? at : &scratch[k], 1};
            ++k;
            if (page < (r.last & ~uintptr_t{4095})) {
                page += 4096;
            } else if (++next < ranges.size()) {
                page = ranges[next].first & ~uintptr_t{4095};
            } else {
                more = false;
            }
        }
        if (!k) return true;
        ssize_t got;
        do {
            got = write ? base::vm_writev(g_pid, local, k, remote, k) : base::vm_readv(g_pid, local, k, remote, k);
        } while (got < 0 && errno == EINTR);
        // Each entry is one byte, so a full batch moves exactly k bytes. A smaller count is a
        // failed probe, just like an error.
        if (got != ssize_t(k)) return false;
        if (!more) return true;
    }
}

// The range of a buffer; false when it wraps or the sanitizer refuses it.
bool range_of(const void* p, size_t n, Range* r) {
    r->first = reinterpret_cast<uintptr_t>(p);
    // n must not be 0, which is why callers skip empty buffers first. A wrap shows as last below
    // first: 0x20 bytes at 0xFFFFFFFFFFFFFFF0 give last 0xF, and the range is refused.
    r->last = r->first + n - 1;
    return r->last >= r->first && !base::sanitizer_refuses(p, n);
}

}  // namespace

// An empty buffer passes whatever its pointer is, null included.
bool probe_pages(const void* p, size_t n, bool write) {
    if (!n) return true;
    Range r;
    return range_of(p, n, &r) && probe_ranges({&r, 1}, write);
}

// Both buffers go through one probe, so small ones share a single kernel call. Empty buffers take
// no slot in r, and with both empty the probe gets no ranges and succeeds.
bool program_writable_both(const void* a, size_t an, const void* b, size_t bn) {
    Range r[2];
    size_t k = 0;
    if (an && !range_of(a, an, &r[k++])) return false;
    if (bn && !range_of(b, bn, &r[k++])) return false;
    return probe_ranges({r, k}, true);
}

bool program_readable(const void* p, size_t n) { return probe_pages(p, n, false); }
bool program_writable(const void* p, size_t n) { return probe_pages(p, n, true); }

// Passing null makes the next device_transport() build the remote transport again. Files already
// open are not switched over, since each holds its own channel.
void set_device_transport(std::shared_ptr<DeviceTransport> transport) {
    std::lock_guard g(transport_lock());
    transport_slot() = std::move(transport);
}

// Creation happens under the lock, so threads that race for the first use get the same transport.
std::shared_ptr<DeviceTransport> device_transport() {
    std::lock_guard g(transport_lock());
    auto& t = transport_slot();
    if (!t) t = make_remote_transport(base::machine_root());
    return t;
}

// ---------------------------------------------------------------- requests

// One request of an overlapped file, from its start to its end.
struct PendingIo : public DeviceCompletion {
    // Keeps the file alive while the request runs. The file's pending_ map holds this record in
    // turn, a cycle that lasts until finished() erases the entry.
    std::shared_ptr<DeviceFile> file;
    OVERLAPPED* overlapped = nullptr;
    std::shared_ptr<Event> event;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    std::shared_ptr<ThreadState> thread;  // ReadFileEx: the thread the routine runs on

    std::mutex m;
    std::condition_variable cv;
    // Guarded by m; overlapped_result() waits on it when the OVERLAPPED has no event.
    bool done = false;
    std::atomic<bool> in_flight{false};  // counted on the event's, or the routine thread's, requests in flight

    // The exchange lets the count drop at most once per request, and does nothing for a request
    // that was never counted. start() sets either event or thread, not both.
    void io_ended() {
        if (!in_flight.exchange(false)) return;
        if (event) event->device_io_ended();
        else if (thread) device_io_ended(*thread);
    }

    void completed(NTSTATUS status, ULONG_PTR information) override { finish(status, information, true); }

    // signal: set the event and queue the routine (a request that failed
    // at once does neither).
    void finish(NTSTATUS status, ULONG_PTR information, bool signal) {
        // The caller must hold its own reference to this record, because members are still used
        // after finished() drops the pending entry.
        OVERLAPPED* ov = overlapped;
        io_ended();
        store_status(ov, status, information);
        auto keep = file;  // this record may go with the pending entry
        // The entry goes before the event is set, so a thread woken by the event can start a new
        // request with the same OVERLAPPED without being told it is in use.
        keep->finished(ov);
        if (signal) {
            if (event) event->set();
            if (routine) {
                // The routine gets what the status block holds when it runs,
                // as on Windows; two words, so the queued call allocates nothing.
                auto fn = routine;
                queue_apc(thread, [fn, ov] {
                    const auto bytes = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
                    fn(RtlNtStatusToDosError(load_status(ov)), bytes, ov);
                });
            }
        }
        {
            // Setting done under m closes the gap between a waiter's check and its sleep;
            // otherwise the notification could fall into it and be missed.
            std::lock_guard g(m);
            done = true;
        }
        cv.notify_all();
    }
};

DeviceFile::DeviceFile(std::shared_ptr<DeviceChannel> channel, bool overlapped, std::u16string path)
    : overlapped_(overlapped), path_(std::move(path)), channel_(std::move(channel)) {}

DeviceFile::~DeviceFile() {
    if (channel_) channel_->close();
}

// The channel is taken out under the lock but closed outside it, so a completion that arrives
// meanwhile can still enter finished(). Later requests find no channel and fail with an invalid
// handle; the destructor then has nothing left to close.
void DeviceFile::on_last_handle_closed() {
    std::shared_ptr<DeviceChannel> ch;
    {
        std::lock_guard g(lock_);
        ch = std::move(channel_);
    }
    if (ch) ch->close();
}

// Returns a Win32 error code instead of setting the last error, and writes *out only on success.
// The path travels along so that the receiving process can build its own file object with it.
DWORD DeviceFile::duplicate_into(DWORD pid, ACCESS_MASK desired, bool same_access, HANDLE* out) {
    auto ch = channel();
    if (!ch) return ERROR_INVALID_HANDLE;
    uint64_t value = 0;
    const NTSTATUS st = ch->duplicate(pid, desired, same_access, path_, &value);
    if (!NT_SUCCESS(st)) return RtlNtStatusToDosError(st);
    *out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    return ERROR_SUCCESS;
}

// Hands out a shared reference, so a request already running keeps its channel even when the last
// handle is closed under it.
std::shared_ptr<DeviceChannel> DeviceFile::channel() const {
    std::lock_guard g(lock_);
    return channel_;
}

void DeviceFile::finished(OVERLAPPED* overlapped) {
    // Must stay declared ahead of the guard: locals are destroyed in reverse order, so the record,
    // which may hold the last reference to other objects, goes after the unlock.
    std::shared_ptr<PendingIo> gone;  // released outside the lock
    std::lock_guard g(lock_);
    auto it = pending_.find(overlapped);
    if (it != pending_.end()) {
        gone = std::move(it->second);
        pending_.erase(it);
    }
}

// Common path of reads, writes and control requests. A file opened without overlapped mode waits
// inside io() and returns the final result. An overlapped one registers a PendingIo under the
// OVERLAPPED's address, sends, and then either leaves the end to the completion or finishes the
// record itself.
BOOL DeviceFile::start(UCHAR major, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* done,
                       OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    auto ch = channel();
    if (!ch) return fail(STATUS_INVALID_HANDLE);
    // No input buffer with a length: refused before anything is sent.
    if (!in && in_size) return fail(STATUS_ACCESS_VIOLATION);
    DeviceCall call;
    call.major = major;
    call.code = code;
    call.in = in;
    call.in_length = in_size;
    call.out = out;
    call.out_length = out_size;
    // Only reads and writes take a position from the OVERLAPPED: OffsetHigh 1 with Offset 0x10
    // gives 0x100000010.
    if (ov && major != kDeviceControl)
        call.offset = static_cast<LONGLONG>((ULONGLONG{ov->OffsetHigh} << 32) | ov->Offset);
    ULONG_PTR info = 0;

    if (!overlapped_) {
        if (routine) return fail(STATUS_INVALID_PARAMETER);
        NTSTATUS st = ch->io(call, &info);
        if (done) *done = static_cast<DWORD>(info);
        if (ov) {
            store_status(ov, st, info);
            // Here the OVERLAPPED is just a place for the result, filled before the call returns.
            // Its event is set unless the status is an error, and a handle that names no event is
            // ignored.
            if (auto e = lookup_handle_as<Event>(event_handle(ov)); e && !NT_ERROR(st)) e->set();
        }
        return NT_SUCCESS(st) ? TRUE : fail(st);
    }

    if (!ov) return fail(STATUS_INVALID_PARAMETER);
    auto p = std::make_shared<PendingIo>();
    p->file = std::static_pointer_cast<DeviceFile>(shared_from_this());
    p->overlapped = ov;
    if (routine) {
        p->routine = routine;
        p->thread = current_thread_state();
        // Counted before the send, since the completion can run on another thread before io()
        // returns and would then drop a count not yet taken.
        device_io_started(*p->thread);
        p->in_flight = true;
    } else if (HANDLE h = event_handle(ov)) {
        p->event = lookup_handle_as<Event>(h);
        if (!p->event) return fail(STATUS_INVALID_HANDLE);
        // The reset has to come before the send; afterwards it could wipe out the signal of a
        // request that ended quickly.
        p->event->reset();
        p->event->device_io_started();
        p->in_flight = true;
    }
    {
        std::lock_guard g(lock_);
        // An OVERLAPPED can serve one request of this file at a time. On a clash the count taken
        // above is given back and the status block, still owned by the earlier request, is left as
        // it is.
        if (!pending_.emplace(ov, p).second) {
            p->io_ended();
            return fail(STATUS_INVALID_PARAMETER);  // the OVERLAPPED is in use
        }
    }
    // Stored before the send, because a fast completion may write the final status first and a
    // later STATUS_PENDING would hide it for good.
    store_status(ov, STATUS_PENDING, 0);
    // The OVERLAPPED's address is the request's name towards the channel; cancel() passes the same
    // value to pick it out.
    call.tag = reinterpret_cast<ULONG_PTR>(ov);
    call.completion = p;
    call.hand_off = routine != nullptr;
    NTSTATUS st = ch->io(call, &info);
    // From here the completion owns the end, and it may have run already. ReadFileEx reports a
    // started request as TRUE, the other calls as FALSE with ERROR_IO_PENDING.
    if (st == STATUS_PENDING) {
        if (routine) return TRUE;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // The request ended at once, so no completion follows and the record is finished here.
    // Warnings still signal: STATUS_BUFFER_OVERFLOW (0x80000005) is no NT_ERROR, so the event is
    // set, yet a plain read returns FALSE because it is no NT_SUCCESS either.
    p->finish(st, info, !NT_ERROR(st));
    if (done) *done = static_cast<DWORD>(info);
    if (routine) return NT_ERROR(st) ? fail(st) : TRUE;
    return NT_SUCCESS(st) ? TRUE : fail(st);
}

// The count is cleared first, so a request refused before the send leaves 0 behind. write_file()
// does the same, while for control requests DeviceIoControl clears it.
BOOL DeviceFile::read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    return start(kRead, 0, nullptr, 0, buffer, count, done, overlapped, nullptr);
}

BOOL DeviceFile::write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    return start(kWrite, 0, const_cast<void*>(buffer), count, nullptr, 0, done, overlapped, nullptr);
}

BOOL DeviceFile::device_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                                   OVERLAPPED* overlapped) {
    return start(kDeviceControl, code, in, in_size, out, out_size, returned, overlapped, nullptr);
}

BOOL DeviceFile::read_file_ex(void* buffer, DWORD count, OVERLAPPED* overlapped,
                              LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!routine || !overlapped_ || !overlapped) return fail(STATUS_INVALID_PARAMETER);
    return start(kRead, 0, nullptr, 0, buffer, count, nullptr, overlapped, routine);
}

// The answer comes from the status block itself, not from the host. While it says pending, the
// wait goes through the event when there is one, else through the record in pending_.
BOOL DeviceFile::overlapped_result(OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    NTSTATUS st = load_status(ov);
    if (st == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (HANDLE h = event_handle(ov)) {
            // The status is read again around every wait, since the program may set the same event
            // for other reasons. A wake-up alone does not prove that the request ended.
            while ((st = load_status(ov)) == STATUS_PENDING)
                if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED) return FALSE;
        } else {
            std::shared_ptr<PendingIo> p;
            {
                std::lock_guard g(lock_);
                auto it = pending_.find(ov);
                if (it != pending_.end()) p = it->second;
            }
            // A request that finished before the lookup has no entry any more. Its final status
            // was stored before the entry was erased, so the load below finds it.
            if (p) {
                std::unique_lock lk(p->m);
                p->cv.wait(lk, [&] { return p->done; });
            }
            st = load_status(ov);
        }
    }
    if (transferred) *transferred = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
    return NT_SUCCESS(st) ? TRUE : fail(st);
}

// Only asks the channel to cancel. Nothing leaves pending_ here: a cancelled request goes when its
// end is reported, so its OVERLAPPED and buffer stay in use until then.
BOOL DeviceFile::cancel(OVERLAPPED* overlapped, bool all_threads) {
    auto ch = channel();
    if (!ch) return fail(STATUS_INVALID_HANDLE);
    NTSTATUS st = ch->cancel(all_threads, reinterpret_cast<ULONG_PTR>(overlapped));
    if (st == STATUS_NOT_FOUND && !all_threads) return TRUE;  // CancelIo with nothing to cancel
    return NT_SUCCESS(st) ? TRUE : fail(st);
}

}  // namespace win32

// ---------------------------------------------------------------- Win32 calls

namespace {

// Sets the last error in both failing cases, so callers can return at once on null.
std::shared_ptr<win32::DeviceFile> device_of(HANDLE h) {
    auto o = win32::lookup_handle(h);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto d = std::dynamic_pointer_cast<win32::DeviceFile>(o);
    if (!d) SetLastError(ERROR_INVALID_HANDLE);  // a handle, but not of a file
    return d;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string path(lpFileName);
    // "\\.\x" and "\\?\x" name the object directory "\??"; "\\?\C:\..." is a file.
    const bool device_prefix = path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' &&
                               (path[2] == u'.' || path[2] == u'?') && path[3] == u'\\';
    const bool drive = path.size() > 5 && path[5] == u':';
    if (!device_prefix || drive)
        return win32::create_disk_file(path, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
    const std::u16string nt = u"\\??\\" + path.substr(4);
    const bool overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    std::shared_ptr<win32::DeviceChannel> channel;
    NTSTATUS st = win32::device_transport()->open(nt, dwDesiredAccess, dwShareMode, overlapped, &channel);
    if (!NT_SUCCESS(st)) {
        SetLastError(RtlNtStatusToDosError(st));
        return INVALID_HANDLE_VALUE;
    }
    return win32::insert_handle(std::make_shared<win32::DeviceFile>(std::move(channel), overlapped, path),
                                dwDesiredAccess ? dwDesiredAccess : GENERIC_ALL);
}

NTSTATUS win32::create_file_relative(HANDLE root, std::u16string_view name, DWORD access, DWORD flags, HANDLE* out) {
    *out = INVALID_HANDLE_VALUE;
    auto d = device_of(root);
    if (!d) return STATUS_INVALID_HANDLE;
    const std::u16string& path = d->path();  // "\\.\x" or "\\?\x", as CreateFileW took it
    // A name may have at most 32767 UTF-16 units, 0xFFFF bytes halved. The path needs its four
    // prefix characters, which are cut off below.
    if (name.empty() || name.size() > 0xFFFF / sizeof(char16_t) || path.size() < 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string full = path + u'\\';
    full.append(name.data(), name.size());
    const std::u16string nt = u"\\??\\" + full.substr(4);
    const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    std::shared_ptr<win32::DeviceChannel> channel;
    const NTSTATUS st = win32::device_transport()->open(nt, access, 0, overlapped, &channel);
    if (!NT_SUCCESS(st)) {
        SetLastError(RtlNtStatusToDosError(st));
        return st;
    }
    *out = win32::insert_handle(std::make_shared<win32::DeviceFile>(std::move(channel), overlapped, std::move(full)),
                                access ? access : GENERIC_ALL);
    return st;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    auto d = device_of(hDevice);
    if (!d) return FALSE;
    if (!lpOverlapped && !lpBytesReturned) {
        // Windows writes the count through the pointer and faults; the
        // request is refused before it is sent, and said so.
        std::fprintf(stderr, "DeviceIoControl: a synchronous request without lpBytesReturned\n");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared ahead of the request so that a failure before the send reports 0 bytes.
    if (lpBytesReturned) *lpBytesReturned = 0;
    return d->device_io_control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                lpBytesReturned, lpOverlapped);
}

BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    auto d = device_of(hFile);
    if (!d) return FALSE;
    return d->read_file_ex(lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto d = device_of(hFile);
    if (!d) return FALSE;
    return d->overlapped_result(lpOverlapped, lpNumberOfBytesTransferred, bWait);
}

// A null OVERLAPPED with all_threads false limits the request to the calling thread's I/O, whereas
// CancelIoEx reaches requests of any thread and can name a single one.
BOOL CancelIo(HANDLE hFile) {
    auto d = device_of(hFile);
    if (!d) return FALSE;
    return d->cancel(nullptr, false);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto d = device_of(hFile);
    if (!d) return FALSE;
    return d->cancel(lpOverlapped, true);
}
