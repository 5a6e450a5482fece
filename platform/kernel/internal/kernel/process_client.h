// The processes of user-mode programs that do device I/O through the
// platform's Win32 layer: a program that runs in this host process (the
// machine boots inside a test binary) and a client of simhost in another
// host process. Both behave the same towards drivers:
//
//   - A request names its buffers. The I/O path opens a window for each one
//     while the request runs (an asynchronous one until it completes);
//     ProbeForRead / ProbeForWrite and MmProbeAndLockPages accept a range
//     inside a window (with its access).
//   - A pointer that a driver finds inside a buffer (or a buffer that has no
//     window) is probed in the program's memory: a hosted program's pages
//     must be mapped with the access; a remote client's bytes are fetched
//     and mapped at the same address in simhost for the dispatch routine
//     that probed them (where simhost has nothing there: an address of the
//     host's own fails), and what the kernel changed in a range probed for
//     write goes back to the client when the outermost dispatch routine
//     returns. A failed probe raises STATUS_ACCESS_VIOLATION (the
//     failed-probe path of the driver). MmProbeAndLockPages reaches such a
//     pointer in the program's memory too: a
//     hosted program's memory itself, once its pages are known to be mapped
//     with the access; a remote client's bytes, fetched while the client's
//     request runs. What the kernel changes in them reaches the client at
//     the end of each DPC and each dispatch routine, before a completion
//     of that client's, and at the unlock: a lock that outlives its request
//     (a status buffer a DPC refills) shows the client each refill without
//     another request. The client's own later writes to a locked range are
//     not seen by the kernel.
//   - Views of physical pages are mapped into the program. A remote
//     client's views are mapped at the same address in simhost too (from a
//     reservation that simhost keeps for them), so that a view address is
//     the same bytes on both sides and a driver may even touch it.
//
// Windows: the I/O path's buffers of a remote client are simhost's copies
// of the client's buffers (kernel addresses the client never sees); the
// host sends them back when the request ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/ps.h"

namespace kernel {

// A program's event as the kernel holds it once a driver referenced the
// program's handle (ObReferenceObjectByHandle in user mode with
// *ExEventObjectType; KeSetEvent on the body sets the program's event).
// set() comes from any thread up to DISPATCH_LEVEL and never waits for the
// program; the program's event stays referenced until this object goes.
class UserEvent {
public:
    virtual ~UserEvent() = default;
    virtual void set() = 0;
};

class ClientProcess : public Process {
public:
    ~ClientProcess() override;

    // The program's event behind one of its handles: STATUS_INVALID_HANDLE
    // for no handle of the program (or one closed), STATUS_OBJECT_TYPE_MISMATCH
    // for another kind of object, STATUS_ACCESS_DENIED when the handle lacks
    // a right of desired.
    virtual NTSTATUS reference_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) = 0;

    // Makes [address, address + bytes) user memory of the process while the
    // returned token lives. Windows may overlap; a range is valid when one
    // window holds it whole.
    std::shared_ptr<void> open_window(void* address, SIZE_T bytes, bool writable);
    size_t open_windows() const;

protected:
    ClientProcess(std::u16string image_name, ULONG_PTR id);

    bool valid_user_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    std::unique_ptr<UserLock> lock_user_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    // Outside every window: the program's own memory.
    virtual bool probe_program_memory(ULONG_PTR address, SIZE_T length, bool write) = 0;
    virtual std::unique_ptr<UserLock> lock_program_memory(ULONG_PTR address, SIZE_T length, bool write) = 0;
    // Whether a window holds any of the range.
    bool overlaps_window(ULONG_PTR address, SIZE_T length) const;

private:
    struct Window {
        ULONG_PTR base;
        SIZE_T bytes;
        bool writable;
    };
    std::shared_ptr<Window> find_window(ULONG_PTR address, SIZE_T length, bool write) const;

    mutable std::mutex windows_lock_;
    std::vector<std::weak_ptr<Window>> windows_;
};

// A program running in this host process.
class HostedProcess final : public ClientProcess {
public:
    HostedProcess(std::u16string image_name, ULONG_PTR id);
    ~HostedProcess() override;

    // The program's handles are the Win32 layer's: whoever connects it to
    // the kernel says how its events are found (none until then).
    using EventResolver = std::function<NTSTATUS(HANDLE, ACCESS_MASK, std::unique_ptr<UserEvent>*)>;
    void set_event_resolver(EventResolver resolver);
    NTSTATUS reference_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) override;

protected:
    bool probe_program_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    std::unique_ptr<UserLock> lock_program_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    NTSTATUS map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired, ULONG_PTR* base) override;
    void unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) override;
    void release_address_space() override;

private:
    std::mutex lock_;
    std::vector<std::pair<void*, SIZE_T>> reserved_;  // revoked views, inaccessible until the end
    EventResolver resolver_;                           // under lock_
};

std::shared_ptr<HostedProcess> create_hosted_process(std::u16string image_name);

// What the kernel needs of the connection to a remote client.
class RemoteClient {
public:
    virtual ~RemoteClient() = default;
    // The client's memory: STATUS_ACCESS_VIOLATION for a range it cannot
    // access, another failure when it cannot be asked (it is gone, it does
    // not answer, or the caller may not wait).
    virtual NTSTATUS read_memory(ULONG_PTR address, void* into, SIZE_T bytes) = 0;
    virtual NTSTATUS write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) = 0;
    // The bytes of a lock of the client's memory, back when the lock ends
    // (MmUnlockPages, often inside IoCompleteRequest while a driver holds a
    // lock of its own): the client is not waited for here; the bytes reach
    // it once the request's dispatch has returned, or without an answer.
    virtual void write_back(ULONG_PTR address, std::vector<uint8_t> bytes) {
        write_memory(address, bytes.data(), bytes.size());
    }
    // Maps bytes of the physical-memory file from file_offset at exactly
    // address in the client; STATUS_CONFLICTING_ADDRESSES when the client
    // has something there.
    virtual NTSTATUS map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) = 0;
    // Returns once the pages are gone from the client (or the client is).
    // revoked: the client did not ask; it keeps the addresses inaccessible.
    virtual void unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) = 0;
    // The client's event behind a handle (as ClientProcess::reference_event;
    // another failure when the client cannot be asked).
    virtual NTSTATUS reference_event(uint64_t handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) {
        (void)handle, (void)desired, (void)out;
        return STATUS_INVALID_HANDLE;
    }
};

class RemoteProcess final : public ClientProcess {
public:
    RemoteProcess(std::u16string image_name, ULONG_PTR id, std::shared_ptr<RemoteClient> client);
    ~RemoteProcess() override;

    NTSTATUS reference_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) override;

protected:
    bool probe_program_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    std::unique_ptr<UserLock> lock_program_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    NTSTATUS map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired, ULONG_PTR* base) override;
    void unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) override;
    void release_address_space() override;

private:
    std::shared_ptr<RemoteClient> client_;
    std::mutex lock_;
    std::vector<std::pair<ULONG_PTR, SIZE_T>> revoked_;  // mirror ranges kept until the end
};

std::shared_ptr<RemoteProcess> create_remote_process(std::u16string image_name, std::shared_ptr<RemoteClient> client);

// Ends the calling thread's mappings of remote clients' probed bytes (what
// the kernel changed in them goes back first). The I/O manager calls it
// when a thread's outermost dispatch routine returns.
void release_probe_mirrors();

// Sends what the kernel changed in remote clients' locked memory to the
// clients (without waiting for them). The DPC thread calls it after each
// DPC routine and the I/O manager after each outermost dispatch routine.
void flush_client_locks();

// The calling thread serves the requests of a remote client's host thread
// (its gettid): KeSetPriorityThread on it reaches that thread too.
void serve_client_thread(int host_tid);

// Bytes of simhost's mirror reservation in use (tests).
size_t remote_mirror_bytes();

}  // namespace kernel
