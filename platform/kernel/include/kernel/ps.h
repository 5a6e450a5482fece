// Processes: the system process, the processes of user-mode programs with
// their user address spaces, and the calling thread's current process.
//
// Every thread starts in the system process (system threads, the DPC
// thread, a test's own thread). A dispatch routine runs in the process that
// sent the request: the I/O path (and a test) attaches the calling thread
// to that process for the call:
//
//   auto app = kernel::create_process(u"asiohost.exe");
//   void* buf = app->allocate_user(4096);         // user memory of the process
//   kernel::run_in_process(*app, [&] { ... driver code ... });
//   app->terminate();                              // its views are unmapped
//
// A process's address space knows which user ranges are valid (memory the
// process owns) and which are views of physical pages. Probes, locks and
// views go through a small virtual interface (the protected members of
// kernel::Process): LocalProcess keeps its user memory in this host
// process (tests, the in-process I/O path); a process of another host
// process (a client of simhost) implements the same interface, mapping its
// views in that process and locking copies of the buffers it sent.
//
// The views themselves (which physical pages are mapped where, in which
// process) are kept here for every kind, so that freeing memory can purge
// every view of its pages and ending a process unmaps all of its views.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ke.h"
#include "kernel/ob.h"
#include "kernel/thread.h"

namespace kernel {
class Process;
}

// The process object's body (what PEPROCESS points at). Bodies are never
// reused while the host process lives, so a PEPROCESS compared long after
// its process ended never matches a newer one.
struct _EPROCESS {
    kernel::Process* Object;  // null once the process object is gone
    ULONG_PTR UniqueProcessId;
};
using PEPROCESS = _EPROCESS*;
using PKPROCESS = _EPROCESS*;
using PRKPROCESS = _EPROCESS*;

// Saved state of KeStackAttachProcess (Windows x64 size).
struct KAPC_STATE {
    LIST_ENTRY ApcListHead[2];
    PKPROCESS Process;  // the process the thread was in before the attach
    UCHAR InProgressFlags;
    BOOLEAN KernelApcPending;
    BOOLEAN UserApcPendingAll;
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;
static_assert(sizeof(KAPC_STATE) == 48);

// The pseudo-handle of the current process.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE ZwCurrentProcess() { return NtCurrentProcess(); }

// The system process (id 4): every system thread runs in it.
extern PEPROCESS PsInitialSystemProcess;

PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);

// Attaches the calling thread to a process until KeUnstackDetachProcess
// with the same state (attaches nest; detaching out of order is the bug
// check INVALID_PROCESS_DETACH_ATTEMPT). At most DISPATCH_LEVEL.
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);

constexpr ULONG INVALID_PROCESS_ATTACH_ATTEMPT = 0x00000005;
constexpr ULONG INVALID_PROCESS_DETACH_ATTEMPT = 0x00000006;

namespace kernel {

// Bytes of user memory locked for the kernel (an MDL's pages). The kernel
// reaches them at system_address() until the lock is destroyed; a kind
// that locks a copy writes the copy back when the lock ends.
class UserLock {
public:
    explicit UserLock(void* system_address) : system_address_(system_address) {}
    virtual ~UserLock() = default;
    UserLock(const UserLock&) = delete;
    UserLock& operator=(const UserLock&) = delete;
    void* system_address() const { return system_address_; }

private:
    void* system_address_;
};

struct ViewInfo {
    ULONG_PTR base = 0;     // page-aligned user address
    uint64_t physical = 0;  // page-aligned physical address of the first page
    SIZE_T bytes = 0;       // whole pages
    bool writable = false;
};

class Process : public Object, public ObjectBody {
public:
    ~Process() override;
    const char* type_name() const override { return "Process"; }
    void* body() override { return eprocess_; }

    PEPROCESS eprocess() const { return eprocess_; }
    ULONG_PTR id() const { return id_; }
    const std::u16string& image_name() const { return image_name_; }
    bool is_system() const { return id_ == kSystemProcessId; }
    bool terminated() const;

    // True when [address, address + length) is user memory of the process
    // (its own, or within one view) with the access; false for an empty or
    // wrapping range, for addresses at or above MmUserProbeAddress and once
    // the process has ended.
    bool probe(ULONG_PTR address, SIZE_T length, bool write);
    // Locks the range for the kernel; nullptr when probe() would fail.
    // Bytes of a view are reached at the kernel's own address of their
    // physical pages.
    std::unique_ptr<UserLock> lock(ULONG_PTR address, SIZE_T length, bool write);

    // The views of the process, by user address.
    std::vector<ViewInfo> views() const;
    // The view that holds the address, if any.
    bool find_view(ULONG_PTR address, ViewInfo* out) const;

    // Ends the process: every view is unmapped, its user memory is no
    // longer valid (what is still locked stays until it is unlocked).
    // The object lives on while referenced. A kind's destructor calls it
    // (the base cannot: the kind's unmap_pages is gone by then).
    void terminate();

protected:
    Process(std::u16string image_name, ULONG_PTR id);

    // ---- the address space of a process kind ----
    // Memory of the process that is not a view.
    virtual bool valid_user_memory(ULONG_PTR address, SIZE_T length, bool write) = 0;
    virtual std::unique_ptr<UserLock> lock_user_memory(ULONG_PTR address, SIZE_T length, bool write) = 0;
    // Maps the whole pages [physical, physical + bytes) at a page-aligned
    // user address (desired, else one the kind chooses). The pages are
    // readable, and writable when asked. Views of freed pages must never
    // stay reachable: unmap_pages returns only when the pages are gone
    // from the process.
    virtual NTSTATUS map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                               ULONG_PTR* base) = 0;
    // revoked: the process did not ask (the pages are being freed, or the
    // process ends); the address stays unusable rather than free for reuse.
    virtual void unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) = 0;
    // At termination, after every view is gone.
    virtual void release_address_space() = 0;

private:
    friend struct ViewAccess;

    PEPROCESS eprocess_;
    ULONG_PTR id_;
    std::u16string image_name_;
    mutable std::mutex views_lock_;
    std::vector<ViewInfo> views_;  // sorted by base
    bool terminated_ = false;      // under views_lock_
};

// A process whose user memory is memory of this host process.
class LocalProcess final : public Process {
public:
    LocalProcess(std::u16string image_name, ULONG_PTR id);
    ~LocalProcess() override;

    // Page-aligned, zeroed user memory owned by the process (freed at its
    // end, or by free_user; memory still locked is freed at its unlock).
    void* allocate_user(SIZE_T bytes, bool writable = true);
    // false when the address is not the start of an allocate_user block.
    bool free_user(void* address);
    // Memory the caller owns, registered as user memory of the process.
    void add_user_range(void* address, SIZE_T bytes, bool writable = true);
    bool remove_user_range(void* address);

protected:
    bool valid_user_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    std::unique_ptr<UserLock> lock_user_memory(ULONG_PTR address, SIZE_T length, bool write) override;
    NTSTATUS map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired, ULONG_PTR* base) override;
    void unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) override;
    void release_address_space() override;

private:
    struct Block;
    struct Range {
        SIZE_T bytes;
        bool writable;
        std::shared_ptr<Block> block;  // set for allocate_user memory
    };
    bool covered_locked(ULONG_PTR address, SIZE_T length, bool write,
                        std::vector<std::shared_ptr<Block>>* blocks) const;

    mutable std::mutex lock_;
    std::map<ULONG_PTR, Range> ranges_;
    std::vector<std::pair<void*, SIZE_T>> reserved_;  // unmapped views, kept inaccessible until the end
    bool released_ = false;
};

// The system process.
Process& system_process();
// A new in-process user-mode process with the next process id.
std::shared_ptr<LocalProcess> create_process(std::u16string image_name);
// For a process kind made elsewhere: the next process id (a multiple of
// 4, never 4), and the registration of the made object (before its first use).
ULONG_PTR next_process_id();
void register_process(const std::shared_ptr<Process>& process);
// The calling thread's current process.
Process& current_process();
// The process object of a body; nullptr for an unknown or ended one.
std::shared_ptr<Process> process_of(PEPROCESS process);

// Runs f with the calling thread attached to the process.
template <class F>
decltype(auto) run_in_process(Process& process, F&& f) {
    KAPC_STATE state;
    KeStackAttachProcess(process.eprocess(), &state);
    struct Detach {
        KAPC_STATE* s;
        ~Detach() { KeUnstackDetachProcess(s); }
    } detach{&state};
    return std::forward<F>(f)();
}

// Ends every process but the system process (machine shutdown); returns
// how many were still running.
size_t terminate_all_processes();

}  // namespace kernel
