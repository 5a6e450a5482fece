// The kernel-facing end of a client process's device I/O, shared by both
// transports: the in-process one (a program's calls in this process) and
// simhost's server (a remote client's requests). It holds the process's
// open files, runs every call in the process's context, and gives each
// request its buffers through a policy:
//   program memory   the buffers are the program's own memory (windows at
//                    its addresses); what the driver writes is in place.
//   shadow copies    the buffers are simhost's copies of the client's bytes
//                    (windows at the copies); the output bytes the I/O
//                    manager reports handed back travel to the client.
// A buffer the caller cannot reach gets no window: a probe of it looks in
// the caller's own memory (kernel/process_client.h), where it fails, and
// never takes the host's memory at that address for it. One the caller can
// read but not write gets a read-only window.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/io_user.h"
#include "kernel/process_client.h"
#include "machine/iorules.h"

namespace sim {

enum class Access : uint8_t { none, read, write };

// One buffer of a request as its caller has it.
struct CallerBuffer {
    void* address = nullptr;  // in the caller's address space
    ULONG length = 0;
    Access access = Access::none;       // what the caller can do with it
    std::span<const std::byte> bytes;  // shadow copies: its bytes, when they travelled
};

struct DeviceRequest {
    UCHAR major = iorules::kMajorDeviceControl;
    ULONG code = 0;
    CallerBuffer in, out;  // a write's data is `in`, a read's buffer `out`
    LONGLONG offset = -1;
    ULONG_PTR tag = 0;
};

// A request's buffers as the driver sees them; they live until it ends.
struct RequestBuffers {
    void* in = nullptr;
    void* out = nullptr;
    std::vector<std::byte> in_copy, out_copy;
    std::vector<std::shared_ptr<void>> windows;
    // The output bytes the caller gets back (shadow copies only: the
    // program's own memory holds them already).
    std::span<const std::byte> returned(ULONG n) const {
        return std::span<const std::byte>(out_copy).first(std::min<size_t>(n, out_copy.size()));
    }
    // Both buffers are this host's copies (alive as long as this record).
    bool copies_only() const {
        return (!in || in == in_copy.data()) && (!out || out == out_copy.data());
    }
};

class BufferPolicy {
public:
    virtual ~BufferPolicy() = default;
    virtual void place(kernel::ClientProcess& process, const DeviceRequest& r, RequestBuffers& b) = 0;
};
std::unique_ptr<BufferPolicy> program_memory();
std::unique_ptr<BufferPolicy> shadow_copies();

// The end of a request that pended on an overlapped file.
class IoEnd {
public:
    virtual ~IoEnd() = default;
    // output: the bytes to hand back (empty for the program-memory policy).
    virtual void ended(NTSTATUS status, ULONG_PTR information, std::span<const std::byte> output) = 0;
};

struct IoResult {
    ULONG_PTR information = 0;
    std::span<const std::byte> output;  // valid while keep lives
    std::shared_ptr<RequestBuffers> keep;
};

class KernelChannel {
public:
    KernelChannel(std::shared_ptr<kernel::ClientProcess> process, std::unique_ptr<BufferPolicy> policy);
    ~KernelChannel();
    KernelChannel(const KernelChannel&) = delete;
    KernelChannel& operator=(const KernelChannel&) = delete;

    kernel::ClientProcess& process() const { return *process_; }
    template <class F>
    auto in_process(F&& f) const {
        return kernel::run_in_process(*process_, std::forward<F>(f));
    }

    // Files are named by ids of this channel (never reused).
    NTSTATUS create(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped, uint64_t* file);
    NTSTATUS close(uint64_t file);
    bool overlapped(uint64_t file) const;
    // DuplicateHandle: another handle of the file object, for target to
    // adopt. same_access: the source's access, else desired, which must be
    // no more than the source's (STATUS_ACCESS_DENIED). STATUS_INVALID_HANDLE
    // for a file that is not this channel's.
    NTSTATUS duplicate(uint64_t file, ACCESS_MASK desired, bool same_access,
                       std::unique_ptr<kernel::io::UserFile>* handle, ACCESS_MASK* granted) const;
    // Takes a handle another channel duplicated: *file names it here.
    // STATUS_PROCESS_IS_TERMINATING once the files were closed (the process
    // ends); the handle is closed here then.
    NTSTATUS adopt(std::unique_ptr<kernel::io::UserFile> handle, ACCESS_MASK access, uint64_t* file);
    // Synchronous file: the final status. Overlapped: STATUS_PENDING when
    // end reports it later, else the request's result. *result is set for
    // a result that is not pending.
    NTSTATUS io(uint64_t file, const DeviceRequest& request, std::shared_ptr<IoEnd> end, IoResult* result);
    NTSTATUS cancel(uint64_t file, bool all_threads, ULONG_PTR tag);
    NTSTATUS watch_device(uint64_t file, std::shared_ptr<kernel::io::DeviceEventSink> sink,
                          kernel::io::WatchToken* token);
    kernel::io::WatchToken watch_interfaces(const GUID& interface_class, std::shared_ptr<kernel::io::InterfaceSink> sink);

    // The process's requests are cancelled and waited for (at most wait_ns).
    void cancel_all(int64_t wait_ns);
    // Every file still open is closed (CLEANUP, then CLOSE once idle).
    void close_all();
    size_t files() const;

private:
    struct Open {
        std::shared_ptr<kernel::io::UserFile> file;
        ACCESS_MASK access = 0;  // as the open (or the duplicate) granted it
    };
    std::shared_ptr<kernel::io::UserFile> file(uint64_t id) const;

    std::shared_ptr<kernel::ClientProcess> process_;
    std::unique_ptr<BufferPolicy> policy_;
    mutable std::mutex lock_;
    std::unordered_map<uint64_t, Open> files_;
    uint64_t next_file_ = 1;
    bool closed_ = false;  // close_all ran: no file is taken any more
};

}  // namespace sim
