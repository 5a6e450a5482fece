/*
 * Maps ids to open kernel files and carries device requests from a caller's buffers to the kernel
 * and back. Methods take what they need from the table under the lock and release it before they
 * call the kernel, so a long request does not hold up work on other files. io() lets the policy
 * place the buffers, then either returns the result itself or leaves it to a Completion.
 * close_all() empties the table and makes adopt() refuse from then on.
 */
#include "kernel_channel.h"

#include <cstring>

namespace sim {

namespace {

void open_window(kernel::ClientProcess& p, RequestBuffers& b, void* at, ULONG length, Access access) {
    // A null address, a zero length or an unreachable buffer gets no window. The others are kept
    // in b.windows and so are held as long as the request's buffers.
    if (at && length && access != Access::none) b.windows.push_back(p.open_window(at, length, access == Access::write));
}

class ProgramMemory final : public BufferPolicy {
public:
    void place(kernel::ClientProcess& p, const DeviceRequest& r, RequestBuffers& b) override {
        b.in = r.in.address;
        b.out = r.out.address;
        open_window(p, b, b.in, r.in.length, r.in.access);
        open_window(p, b, b.out, r.out.length, r.out.access);
    }
};

class ShadowCopies final : public BufferPolicy {
public:
    void place(kernel::ClientProcess& p, const DeviceRequest& r, RequestBuffers& b) override {
        // A buffer the client cannot reach stays its raw address, in no
        // window: a probe of it asks the client, which refuses it.
        b.in = r.in.address;
        b.out = r.out.address;
        if (r.in.length && r.in.access != Access::none) {
            b.in_copy.assign(r.in.bytes.begin(), r.in.bytes.end());
            // The copy has the declared length, whatever travelled: 4 bytes sent with a length of
            // 16 are followed by 12 zero bytes, and surplus bytes are cut off.
            b.in_copy.resize(r.in.length);
            // Taken after the last resize, because growing a vector can move its storage.
            b.in = b.in_copy.data();
            // Read-only even if the caller could write its buffer, since in_copy is not sent back.
            open_window(p, b, b.in, r.in.length, Access::read);
        }
        if (r.out.length && r.out.access != Access::none) {
            // Zero-filled and then overlaid with the bytes that travelled, so a part the driver
            // leaves unwritten returns as the client's own bytes or zeros, not as old host memory.
            b.out_copy.resize(r.out.length);
            if (!r.out.bytes.empty())
                std::memcpy(b.out_copy.data(), r.out.bytes.data(), std::min<size_t>(r.out.bytes.size(), r.out.length));
            b.out = b.out_copy.data();
            open_window(p, b, b.out, r.out.length, r.out.access);
        }
    }
};

class Completion final : public kernel::io::UserCompletion {
public:
    Completion(std::shared_ptr<IoEnd> end, std::shared_ptr<RequestBuffers> buffers)
        : end_(std::move(end)), buffers_(std::move(buffers)) {}
    // ended() is called before buffers_ is released, because the span it receives points into
    // out_copy.
    void completed(NTSTATUS status, ULONG_PTR information, bool pending_returned, ULONG returned) override {
        // Not pending: the call returns the result itself.
        if (pending_returned) end_->ended(status, information, buffers_->returned(returned));
        buffers_.reset();
    }

private:
    std::shared_ptr<IoEnd> end_;
    std::shared_ptr<RequestBuffers> buffers_;
};

}  // namespace

std::unique_ptr<BufferPolicy> program_memory() { return std::make_unique<ProgramMemory>(); }
std::unique_ptr<BufferPolicy> shadow_copies() { return std::make_unique<ShadowCopies>(); }

KernelChannel::KernelChannel(std::shared_ptr<kernel::ClientProcess> process, std::unique_ptr<BufferPolicy> policy)
    : process_(std::move(process)), policy_(std::move(policy)) {}

KernelChannel::~KernelChannel() { close_all(); }

// The shared pointer keeps the file object alive for the caller even if close() takes the id out
// of the table meanwhile.
std::shared_ptr<kernel::io::UserFile> KernelChannel::file(uint64_t id) const {
    std::lock_guard g(lock_);
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second.file;
}

NTSTATUS KernelChannel::create(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                               uint64_t* id) {
    std::unique_ptr<kernel::io::UserFile> f;
    const ULONG options = overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT;
    NTSTATUS st = in_process([&] { return kernel::io::user_create_file(nt_path, access, share, options, &f); });
    // A failed open uses up no id and leaves *id as it was.
    if (!NT_SUCCESS(st)) return st;
    std::lock_guard g(lock_);
    *id = next_file_++;
    files_.emplace(*id, Open{std::move(f), access});
    return st;
}

// Without same_access, desired may hold no bit the source lacks: a GENERIC_READ source asked for
// GENERIC_READ | GENERIC_WRITE leaves GENERIC_WRITE over and is denied. The stored bits are
// compared as they are, without mapping generic rights to specific ones.
NTSTATUS KernelChannel::duplicate(uint64_t id, ACCESS_MASK desired, bool same_access,
                                  std::unique_ptr<kernel::io::UserFile>* handle, ACCESS_MASK* granted) const {
    Open source;
    {
        std::lock_guard g(lock_);
        auto it = files_.find(id);
        if (it == files_.end()) return STATUS_INVALID_HANDLE;
        source = it->second;
    }
    // As the object manager checks a handle's rights: GENERIC_ALL holds every one.
    if (!same_access && !(source.access & GENERIC_ALL) && (desired & ~source.access)) return STATUS_ACCESS_DENIED;
    *handle = kernel::io::duplicate_user_file(*source.file);
    if (!*handle) return STATUS_INVALID_HANDLE;  // closed meanwhile
    *granted = same_access ? source.access : desired;
    return STATUS_SUCCESS;
}

NTSTATUS KernelChannel::adopt(std::unique_ptr<kernel::io::UserFile> handle, ACCESS_MASK access, uint64_t* id) {
    {
        std::lock_guard g(lock_);
        // Tested under the same lock as the swap in close_all(), so a handle is either in the
        // table in time to be closed there or is refused and closed below.
        if (!closed_) {
            *id = next_file_++;
            files_.emplace(*id, Open{std::move(handle), access});
            return STATUS_SUCCESS;
        }
    }
    in_process([&] { handle->close(); });
    return STATUS_PROCESS_IS_TERMINATING;
}

NTSTATUS KernelChannel::close(uint64_t id) {
    std::shared_ptr<kernel::io::UserFile> f;
    {
        std::lock_guard g(lock_);
        auto it = files_.find(id);
        if (it == files_.end()) return STATUS_INVALID_HANDLE;
        // The entry goes before the kernel close runs, so a second close of the id gets
        // STATUS_INVALID_HANDLE instead of closing twice.
        f = std::move(it->second.file);
        files_.erase(it);
    }
    in_process([&] { f->close(); });
    return STATUS_SUCCESS;
}

bool KernelChannel::overlapped(uint64_t id) const {
    auto f = file(id);
    return f && !f->synchronous();
}

NTSTATUS KernelChannel::io(uint64_t id, const DeviceRequest& r, std::shared_ptr<IoEnd> end, IoResult* result) {
    *result = IoResult{};
    auto f = file(id);
    if (!f) return STATUS_INVALID_HANDLE;
    auto b = std::make_shared<RequestBuffers>();
    policy_->place(*process_, r, *b);
    kernel::io::UserIo io;
    io.major = r.major;
    io.code = r.code;
    io.in = b->in;
    io.in_length = r.in.length;
    io.out = b->out;
    io.out_length = r.out.length;
    io.offset = r.offset;
    io.tag = r.tag;
    // False as soon as one buffer is a raw address. A null pointer does not count against it, so a
    // request with only an output copy still qualifies.
    io.own_buffers = b->copies_only();
    // An overlapped request keeps its buffers through its completion; a
    // synchronous one until the call returns.
    if (!f->synchronous()) {
        // A request that pends needs someone to report to, so an overlapped file is refused
        // without an end.
        if (!end) return STATUS_INVALID_PARAMETER;
        io.completion = std::make_shared<Completion>(std::move(end), b);
    }
    ULONG returned = 0;
    NTSTATUS st = in_process([&] { return kernel::io::user_io(*f, io, &result->information, &returned); });
    // From here the Completion owns the outcome and may already have run on another thread, so
    // *result stays empty.
    if (st == STATUS_PENDING && !f->synchronous()) return st;
    result->output = b->returned(returned);
    // keep holds the memory that output points into; the caller must not use output after dropping
    // it.
    result->keep = std::move(b);
    return st;
}

NTSTATUS KernelChannel::cancel(uint64_t id, bool all_threads, ULONG_PTR tag) {
    auto f = file(id);
    if (!f) return STATUS_INVALID_HANDLE;
    return in_process([&] { return kernel::io::user_cancel(*f, all_threads, tag); });
}

NTSTATUS KernelChannel::watch_device(uint64_t id, std::shared_ptr<kernel::io::DeviceEventSink> sink,
                                     kernel::io::WatchToken* token) {
    auto f = file(id);
    if (!f) return STATUS_INVALID_HANDLE;
    return kernel::io::watch_device(*f, std::move(sink), token);
}

kernel::io::WatchToken KernelChannel::watch_interfaces(const GUID& interface_class,
                                                       std::shared_ptr<kernel::io::InterfaceSink> sink) {
    return kernel::io::watch_interfaces(interface_class, std::move(sink));
}

void KernelChannel::cancel_all(int64_t wait_ns) {
    in_process([&] { kernel::io::cancel_process_io(process_->eprocess(), wait_ns); });
}

// A second call finds the table empty and returns, so an explicit call followed by the destructor
// is fine.
void KernelChannel::close_all() {
    std::unordered_map<uint64_t, Open> files;
    {
        std::lock_guard g(lock_);
        closed_ = true;
        files.swap(files_);
    }
    if (files.empty()) return;
    in_process([&] {
        for (auto& [id, f] : files) f.file->close();
        // Cleared inside the process's context, so that files nobody else still holds are also
        // destroyed there.
        files.clear();
    });
}

size_t KernelChannel::files() const {
    std::lock_guard g(lock_);
    return files_.size();
}

}  // namespace sim
