// The I/O manager's face towards user mode: what NtCreateFile,
// NtDeviceIoControlFile, NtReadFile, NtWriteFile, NtCancelIoFile and the
// closing of a handle do. The user-mode layer calls it directly when the
// machine runs in the same process, and simhost calls it for the processes
// it serves. Every call runs in the requesting thread's context: the
// current process (PsGetCurrentProcess) is the requestor, the buffers are
// addresses in its address space, and the current thread is the thread the
// request belongs to (CancelIo, IRP::Tail.Overlay.Thread).
//
// Buffers by transfer method (machine/iorules.h holds the rule that the
// transports share; device control: the code's method; read and write: the
// device's DO_BUFFERED_IO / DO_DIRECT_IO flags):
//   buffered   the input is copied into a system buffer of max(in, out)
//              bytes before the call (a buffer that cannot be read fails the
//              request with STATUS_ACCESS_VIOLATION, no IRP is sent); at the
//              end IoStatus.Information bytes (at most out) go back to the
//              output buffer unless the status is an error.
//   direct     the input as buffered; the output buffer is locked (an MDL,
//              probed for write with OUT_DIRECT, for read with IN_DIRECT).
//   neither    Type3InputBuffer and UserBuffer are the requestor's own
//              addresses; the driver probes them.
// The I/O manager reports which output bytes went back (iorules'
// returned_bytes): a transport whose buffers are copies hands exactly those
// back to the requestor.
//
// Synchronous files (opened with FILE_SYNCHRONOUS_IO_NONALERT) take one
// request at a time, and a request that the driver pends is waited for;
// user_io returns its final status. Asynchronous files return at once;
// the request's completion reports its end.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "kernel/io.h"
#include "kernel/io_interface.h"

namespace kernel::io {

struct FileNode;

// How the end of an asynchronous request is reported. completed() is called
// once for each request that reached a driver, from the thread and at the
// IRQL where the I/O manager finished it (at most DISPATCH_LEVEL; a DPC's),
// after the output went to the user's buffer. pending_returned: the
// dispatch returned STATUS_PENDING; a request that failed at once
// (NT_ERROR, not pending) still reports, with pending_returned false.
// returned: bytes of the output buffer, from its start, that went back.
class UserCompletion {
public:
    virtual ~UserCompletion() = default;
    virtual void completed(NTSTATUS status, ULONG_PTR information, bool pending_returned, ULONG returned) = 0;
};

// A user-mode handle of a file object. close() (or the destructor) closes
// the handle: the last handle of the file object sends CLEANUP; CLOSE
// follows when the last reference (requests still running) is gone. A
// request on a closed handle fails with STATUS_INVALID_HANDLE; one that
// runs while another thread closes the handle goes on (as on Windows).
class UserFile {
public:
    explicit UserFile(std::shared_ptr<FileNode> node);
    ~UserFile();
    UserFile(const UserFile&) = delete;
    UserFile& operator=(const UserFile&) = delete;

    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    PFILE_OBJECT file_object() const;
    bool synchronous() const;
    const std::shared_ptr<FileNode>& node() const { return node_; }

private:
    friend std::unique_ptr<UserFile> duplicate_user_file(const UserFile& file);
    struct Counted {};
    UserFile(std::shared_ptr<FileNode> node, Counted) : node_(std::move(node)) {}

    std::shared_ptr<FileNode> node_;
    std::atomic<bool> closed_{false};
};

// path: an NT path ("\??\name", "\??\<interface link>\ref", "\Device\x").
// options: FILE_SYNCHRONOUS_IO_NONALERT for a synchronous file, 0 for an
// overlapped one. STATUS_OBJECT_NAME_NOT_FOUND for an unknown name,
// STATUS_OBJECT_PATH_NOT_FOUND for an unknown directory, STATUS_ACCESS_DENIED
// for a second open of an exclusive device, else the driver's CREATE status.
NTSTATUS user_create_file(std::u16string_view path, ACCESS_MASK access, ULONG share, ULONG options,
                          std::unique_ptr<UserFile>* out);

// Another handle of the file object (DuplicateHandle, into any process):
// nullptr when this handle is closed or the file object's last handle has
// gone already (CLEANUP was sent).
std::unique_ptr<UserFile> duplicate_user_file(const UserFile& file);

struct UserIo {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;  // or IRP_MJ_READ, IRP_MJ_WRITE
    ULONG code = 0;                       // device control
    PVOID in = nullptr;                   // write: the data
    ULONG in_length = 0;
    PVOID out = nullptr;                  // read: the buffer
    ULONG out_length = 0;
    LONGLONG offset = -1;                 // read, write: -1 is the file's position
    ULONG_PTR tag = 0;                    // the requestor's name for it (CancelIoEx)
    // in and out are the caller's own memory for the request's whole life
    // (a host's copies of a client's buffers): copied in and back without
    // the checked path a program's pointers take.
    bool own_buffers = false;
    std::shared_ptr<UserCompletion> completion;  // required on an asynchronous file
};

// See the header comment. *information receives the final Information of a
// request that is not pending (also on a warning such as
// STATUS_BUFFER_OVERFLOW); 0 for an error. *returned receives the bytes of
// the output buffer, from its start, that went back (0 while pending).
NTSTATUS user_io(UserFile& file, const UserIo& io, ULONG_PTR* information, ULONG* returned = nullptr);

// CancelIo (all_threads false: the calling thread's requests on the file)
// and CancelIoEx (all_threads true; tag 0: every request on the file, else
// the requests with that tag). STATUS_NOT_FOUND when none was found.
NTSTATUS user_cancel(UserFile& file, bool all_threads, ULONG_PTR tag);

// Cancels the requests of a thread that ended (or of every thread of a
// process that ended) and waits for them to finish, at most wait_ns of the
// machine clock. Returns the number still running afterwards.
size_t cancel_thread_io(PETHREAD thread, int64_t wait_ns);
size_t cancel_process_io(PEPROCESS process, int64_t wait_ns);
// Requests of a process still running.
size_t process_io_count(PEPROCESS process);

// Watches custom notifications of the device the handle was opened on
// (RegisterDeviceNotification with a handle). STATUS_INVALID_DEVICE_REQUEST
// when its stack has no physical device object.
NTSTATUS watch_device(UserFile& file, std::shared_ptr<DeviceEventSink> sink, WatchToken* token);

}  // namespace kernel::io
