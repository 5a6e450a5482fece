#include "kernel/process_client.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/checked_copy.h"
#include "io/io_internal.h"
#include "kernel/mm.h"
#include "mm/mm_internal.h"
#include "machine/physmem.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#define ZX_RACY_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define ZX_RACY_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define ZX_RACY_READS_BEGIN() ((void)0)
#define ZX_RACY_READS_END() ((void)0)
#endif

namespace kernel {

namespace {

bool range_ok(ULONG_PTR address, SIZE_T length) {
    return length > 0 && address + length > address && address + length <= MmUserProbeAddress;
}

// ---------------------------------------------------------------- the mirror reservation

// Addresses for the views of remote clients, reserved in this process so
// that each view can be mapped here at the address the client uses.
class MirrorSpace {
public:
    static MirrorSpace& get() {
        static auto* m = new MirrorSpace;
        return *m;
    }

    // A free range of bytes (page multiple) at or after `after`; 0 when none.
    ULONG_PTR take(SIZE_T bytes, ULONG_PTR after) {
        std::lock_guard g(lock_);
        if (!reserve_locked()) return 0;
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            ULONG_PTR start = std::max(it->first, after);
            ULONG_PTR end = it->first + it->second;
            if (start >= end || end - start < bytes) continue;
            ULONG_PTR base = it->first;
            SIZE_T size = it->second;
            free_.erase(it);
            if (start > base) free_.emplace(base, start - base);
            if (start + bytes < base + size) free_.emplace(start + bytes, base + size - start - bytes);
            used_ += bytes;
            return start;
        }
        return 0;
    }

    void give(ULONG_PTR base, SIZE_T bytes) {
        // Back to an inaccessible reservation first.
        mmap(reinterpret_cast<void*>(base), bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0);
        std::lock_guard g(lock_);
        used_ -= bytes;
        auto next = free_.lower_bound(base);
        if (next != free_.end() && base + bytes == next->first) {
            bytes += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == base) {
                prev->second += bytes;
                return;
            }
        }
        free_.emplace(base, bytes);
    }

    size_t used() {
        std::lock_guard g(lock_);
        return used_;
    }

private:
    static constexpr SIZE_T kSize = SIZE_T{64} << 30;

    bool reserve_locked() {
        if (base_) return true;
        void* p = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        base_ = reinterpret_cast<ULONG_PTR>(p);
        free_.emplace(base_, kSize);
        return true;
    }

    std::mutex lock_;
    ULONG_PTR base_ = 0;
    std::map<ULONG_PTR, SIZE_T> free_;
    size_t used_ = 0;
};

// ---------------------------------------------------------------- locks

class DirectLock final : public UserLock {
public:
    DirectLock(void* address, std::shared_ptr<void> keep) : UserLock(address), keep_(std::move(keep)) {}

private:
    std::shared_ptr<void> keep_;
};

// The locks of remote clients' memory that the kernel may write: each
// one's changed bytes are sent to its client at the end of every DPC and
// every dispatch routine (and before a request's completion reaches a
// client), so a lock that outlives its request stays coherent for the
// client as on Windows, where the kernel writes the client's own pages.
class CopyLock;
struct CoherentLocks {
    std::mutex lock;
    std::vector<CopyLock*> all;
    std::atomic<size_t> count{0};
};
CoherentLocks& coherent() {
    static auto* c = new CoherentLocks;
    return *c;
}

// A copy of a remote client's bytes; with write access, what the kernel
// changes in it goes back to the client at each flush and at the unlock.
class CopyLock final : public UserLock {
public:
    CopyLock(std::vector<uint8_t> copy, ULONG_PTR address, bool write, std::shared_ptr<RemoteClient> client)
        : UserLock(copy.data()), copy_(std::move(copy)), address_(address), write_(write), client_(std::move(client)) {
        if (!write_) return;
        sent_ = copy_;
        auto& c = coherent();
        std::lock_guard g(c.lock);
        c.all.push_back(this);
        c.count.store(c.all.size(), std::memory_order_release);
    }
    ~CopyLock() override {
        if (!write_) return;
        auto& c = coherent();
        std::lock_guard g(c.lock);
        c.all.erase(std::find(c.all.begin(), c.all.end(), this));
        c.count.store(c.all.size(), std::memory_order_release);
        send_changes();
    }

    // Under the registry's lock: sends each run of bytes that differs from
    // what the client was last sent (runs closer than kJoin bytes join).
    // A driver may be writing the bytes meanwhile (a DPC of another
    // processor, as the client's pages on Windows): they are read as
    // hardware reads them (ThreadSanitizer is told so), and what changes
    // later goes at the next flush.
    void send_changes() {
        constexpr size_t kJoin = 64;
        constexpr size_t kMaxRun = size_t{256} << 10;  // one message each
        const volatile uint8_t* now = copy_.data();
        uint8_t* sent = sent_.data();
        const size_t n = copy_.size();
        size_t i = 0;
        ZX_RACY_READS_BEGIN();
        while (i < n) {
            // Unchanged aligned words are skipped quickly.
            if (i % 8 == 0 && n - i >= 8) {
                uint64_t was;
                std::memcpy(&was, sent + i, 8);
                if (*reinterpret_cast<const volatile uint64_t*>(now + i) == was) {
                    i += 8;
                    continue;
                }
            }
            if (now[i] == sent[i]) {
                ++i;
                continue;
            }
            const size_t start = i;
            size_t end = i + 1;
            for (size_t j = end; j < n && j - end < kJoin && j - start < kMaxRun; ++j)
                if (now[j] != sent[j]) end = j + 1;
            for (size_t k = start; k < end; ++k) sent[k] = now[k];
            ZX_RACY_READS_END();
            client_->write_back(address_ + start, std::vector<uint8_t>(sent + start, sent + end));
            ZX_RACY_READS_BEGIN();
            i = end;
        }
        ZX_RACY_READS_END();
    }

private:
    std::vector<uint8_t> copy_;  // the bytes the kernel reads and writes
    std::vector<uint8_t> sent_;  // the bytes the client has
    ULONG_PTR address_;
    bool write_;
    std::shared_ptr<RemoteClient> client_;
};

// Whether the pages of this host process that hold the range are mapped
// with the access (the kernel's own rule for a hosted program's memory).
bool host_range_mapped(ULONG_PTR address, SIZE_T length, bool write) {
    if (base::sanitizer_refuses(reinterpret_cast<const void*>(address), length)) return false;
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f) return false;
    ULONG_PTR pos = address;
    const ULONG_PTR end = address + length;
    char line[512];
    while (pos < end && std::fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (hi <= pos) continue;
        if (lo > pos) break;  // a hole
        if (perms[0] != 'r' || (write && perms[1] != 'w')) break;
        pos = hi;
    }
    std::fclose(f);
    return pos >= end;
}

// ---------------------------------------------------------------- probe mirrors

// A remote client's bytes at their own addresses in this process for the
// dispatch routine that probed them: a driver that passed ProbeForRead or
// ProbeForWrite on a pointer of its caller's (a METHOD_NEITHER buffer, a
// pointer inside one) reaches it directly, as on Windows in the caller's
// context. Pages are mapped only where this process has nothing
// (MAP_FIXED_NOREPLACE): an address that is the host's own is no memory of
// the client's and fails the probe. The pages go when the thread's
// outermost dispatch routine returns; what the kernel changed in a range
// probed for write goes back to the client first.
class ProbeMirrors {
public:
    static constexpr SIZE_T kMaxBytes = SIZE_T{4} << 20;  // per thread and dispatch

    bool probe(const std::shared_ptr<RemoteClient>& client, ULONG_PTR address, SIZE_T length, bool write) {
        if (io::dispatch_depth() == 0) return false;  // no request of the client's runs here
        const ULONG_PTR first = address & ~ULONG_PTR{PAGE_SIZE - 1};
        const ULONG_PTR last = (address + length + PAGE_SIZE - 1) & ~ULONG_PTR{PAGE_SIZE - 1};
        for (Pages& p : pages_) {
            if (last <= p.base || first >= p.base + p.bytes) continue;
            if (first < p.base || last > p.base + p.bytes || p.client != client) return false;
            return add_range(p, address, length, write);
        }
        if (last - first > kMaxBytes - bytes_) return false;
        void* want = reinterpret_cast<void*>(first);
        void* at = mmap(want, last - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
        if (at == MAP_FAILED) return false;
        if (at != want) {  // a kernel that takes the address as a hint only
            munmap(at, last - first);
            return false;
        }
        pages_.push_back(Pages{first, last - first, client, {}});
        bytes_ += last - first;
        if (add_range(pages_.back(), address, length, write)) return true;
        munmap(want, last - first);
        bytes_ -= last - first;
        pages_.pop_back();
        return false;
    }

    // At the end of the outermost dispatch routine.
    void release() {
        for (Pages& p : pages_) {
            for (Range& r : p.ranges)
                if (r.write) send_changes(*p.client, r);
            munmap(reinterpret_cast<void*>(p.base), p.bytes);
        }
        pages_.clear();
        bytes_ = 0;
    }

    bool empty() const { return pages_.empty(); }

private:
    struct Range {
        ULONG_PTR address;
        std::vector<uint8_t> fetched;  // the client's bytes as they came
        bool write;
    };
    struct Pages {
        ULONG_PTR base;
        SIZE_T bytes;
        std::shared_ptr<RemoteClient> client;
        std::vector<Range> ranges;
    };

    // The range's bytes from the client (once), proved writable there when
    // asked: each page's first byte of the range written back as it is.
    static bool add_range(Pages& p, ULONG_PTR address, SIZE_T length, bool write) {
        Range* r = nullptr;
        for (Range& x : p.ranges) {
            const ULONG_PTR end = x.address + x.fetched.size();
            if (address >= x.address && address + length <= end) {
                r = &x;
                break;
            }
            if (address < end && x.address < address + length) return false;  // straddles a range fetched before
        }
        if (!r) {
            std::vector<uint8_t> bytes;
            try {
                bytes.resize(length);
            } catch (const std::bad_alloc&) {
                return false;
            }
            if (!NT_SUCCESS(p.client->read_memory(address, bytes.data(), length))) return false;
            std::memcpy(reinterpret_cast<void*>(address), bytes.data(), length);
            p.ranges.push_back(Range{address, std::move(bytes), false});
            r = &p.ranges.back();
        }
        if (write && !r->write) {
            for (ULONG_PTR at = address; at < address + length;
                 at = (at & ~ULONG_PTR{PAGE_SIZE - 1}) + PAGE_SIZE) {
                if (!NT_SUCCESS(p.client->write_memory(at, &r->fetched[at - r->address], 1))) return false;
            }
            r->write = true;
        }
        return true;
    }

    // Each run of bytes the kernel changed goes back (runs closer than 64
    // bytes join); the bytes it left alone stay the client's.
    static void send_changes(RemoteClient& client, const Range& r) {
        const auto* now = reinterpret_cast<const uint8_t*>(r.address);
        const size_t n = r.fetched.size();
        for (size_t i = 0; i < n;) {
            if (now[i] == r.fetched[i]) {
                ++i;
                continue;
            }
            size_t end = i + 1;
            for (size_t j = end; j < n && j - end < 64; ++j)
                if (now[j] != r.fetched[j]) end = j + 1;
            client.write_back(r.address + i, std::vector<uint8_t>(now + i, now + end));
            i = end;
        }
    }

    std::vector<Pages> pages_;
    SIZE_T bytes_ = 0;
};

thread_local ProbeMirrors t_mirrors;

}  // namespace

// ---------------------------------------------------------------- windows

ClientProcess::ClientProcess(std::u16string image_name, ULONG_PTR id) : Process(std::move(image_name), id) {}

ClientProcess::~ClientProcess() = default;

std::shared_ptr<void> ClientProcess::open_window(void* address, SIZE_T bytes, bool writable) {
    auto w = std::make_shared<Window>(Window{reinterpret_cast<ULONG_PTR>(address), bytes, writable});
    std::lock_guard g(windows_lock_);
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](auto& x) { return x.expired(); }),
                   windows_.end());
    windows_.push_back(w);
    return w;
}

size_t ClientProcess::open_windows() const {
    std::lock_guard g(windows_lock_);
    return static_cast<size_t>(std::count_if(windows_.begin(), windows_.end(), [](auto& x) { return !x.expired(); }));
}

std::shared_ptr<ClientProcess::Window> ClientProcess::find_window(ULONG_PTR address, SIZE_T length,
                                                                  bool write) const {
    std::lock_guard g(windows_lock_);
    for (auto& weak : windows_) {
        auto w = weak.lock();
        if (!w || (write && !w->writable)) continue;
        if (address >= w->base && length <= w->bytes && address - w->base <= w->bytes - length) return w;
    }
    return nullptr;
}

bool ClientProcess::valid_user_memory(ULONG_PTR address, SIZE_T length, bool write) {
    if (!range_ok(address, length)) return false;
    return find_window(address, length, write) != nullptr || probe_program_memory(address, length, write);
}

bool ClientProcess::overlaps_window(ULONG_PTR address, SIZE_T length) const {
    std::lock_guard g(windows_lock_);
    for (auto& weak : windows_) {
        auto w = weak.lock();
        if (w && address < w->base + w->bytes && w->base < address + length) return true;
    }
    return false;
}

std::unique_ptr<UserLock> ClientProcess::lock_user_memory(ULONG_PTR address, SIZE_T length, bool write) {
    if (!range_ok(address, length)) return nullptr;
    if (auto w = find_window(address, length, write))
        return std::make_unique<DirectLock>(reinterpret_cast<void*>(address), std::move(w));
    return lock_program_memory(address, length, write);
}

// ---------------------------------------------------------------- hosted programs

HostedProcess::HostedProcess(std::u16string image_name, ULONG_PTR id) : ClientProcess(std::move(image_name), id) {}

HostedProcess::~HostedProcess() { terminate(); }

void HostedProcess::set_event_resolver(EventResolver resolver) {
    std::lock_guard g(lock_);
    resolver_ = std::move(resolver);
}

NTSTATUS HostedProcess::reference_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) {
    EventResolver r;
    {
        std::lock_guard g(lock_);
        r = resolver_;
    }
    if (!r || terminated()) return STATUS_INVALID_HANDLE;
    return r(handle, desired, out);
}

bool HostedProcess::probe_program_memory(ULONG_PTR address, SIZE_T length, bool write) {
    return host_range_mapped(address, length, write);
}

std::unique_ptr<UserLock> HostedProcess::lock_program_memory(ULONG_PTR address, SIZE_T length, bool write) {
    if (!host_range_mapped(address, length, write)) return nullptr;
    return std::make_unique<DirectLock>(reinterpret_cast<void*>(address), nullptr);
}

NTSTATUS HostedProcess::map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                                  ULONG_PTR* base) {
    return map_pages_in_host(physical, bytes, writable, desired, base);
}

void HostedProcess::unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) {
    if (unmap_pages_in_host(base, bytes, revoked)) {
        std::lock_guard g(lock_);
        reserved_.emplace_back(reinterpret_cast<void*>(base), bytes);
    }
}

void HostedProcess::release_address_space() {
    std::vector<std::pair<void*, SIZE_T>> reserved;
    {
        std::lock_guard g(lock_);
        reserved.swap(reserved_);
    }
    for (auto& [p, n] : reserved) munmap(p, n);
}

std::shared_ptr<HostedProcess> create_hosted_process(std::u16string image_name) {
    auto p = std::make_shared<HostedProcess>(std::move(image_name), next_process_id());
    register_process(p);
    return p;
}

// ---------------------------------------------------------------- remote clients

RemoteProcess::RemoteProcess(std::u16string image_name, ULONG_PTR id, std::shared_ptr<RemoteClient> client)
    : ClientProcess(std::move(image_name), id), client_(std::move(client)) {}

RemoteProcess::~RemoteProcess() { terminate(); }

NTSTATUS RemoteProcess::reference_event(HANDLE handle, ACCESS_MASK desired, std::unique_ptr<UserEvent>* out) {
    if (terminated()) return STATUS_INVALID_HANDLE;
    return client_->reference_event(reinterpret_cast<uintptr_t>(handle), desired, out);
}

bool RemoteProcess::probe_program_memory(ULONG_PTR address, SIZE_T length, bool write) {
    // A window without the access asked is simhost's copy of a buffer.
    if (overlaps_window(address, length)) return false;
    return t_mirrors.probe(client_, address, length, write);
}

std::unique_ptr<UserLock> RemoteProcess::lock_program_memory(ULONG_PTR address, SIZE_T length, bool write) {
    // A window without the access asked is simhost's copy of a buffer: its
    // address means nothing in the client.
    if (overlaps_window(address, length)) return nullptr;
    std::vector<uint8_t> copy;
    try {
        copy.resize(length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!NT_SUCCESS(client_->read_memory(address, copy.data(), length))) return nullptr;
    return std::make_unique<CopyLock>(std::move(copy), address, write, client_);
}

NTSTATUS RemoteProcess::map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                                  ULONG_PTR* base) {
    if (desired) return STATUS_CONFLICTING_ADDRESSES;  // views go where both sides have room
    auto& pm = machine::physical_memory();
    const uint64_t offset = pm.file_offset(physical);
    auto& space = MirrorSpace::get();
    std::vector<ULONG_PTR> busy;  // ranges the client has in use: held while trying others
    NTSTATUS st = STATUS_CONFLICTING_ADDRESSES;
    ULONG_PTR at = 0;
    for (int attempt = 0; attempt < 16 && st == STATUS_CONFLICTING_ADDRESSES; ++attempt) {
        at = space.take(bytes, 0);
        if (!at) {
            st = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        st = client_->map(offset, bytes, writable, at);
        if (st == STATUS_CONFLICTING_ADDRESSES) busy.push_back(at);
    }
    for (ULONG_PTR b : busy) space.give(b, bytes);
    if (!NT_SUCCESS(st)) {
        if (at && st != STATUS_CONFLICTING_ADDRESSES) space.give(at, bytes);
        return st;
    }
    void* p = mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED | MAP_FIXED,
                   pm.fd(), static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        client_->unmap(at, bytes, false);
        space.give(at, bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *base = at;
    return STATUS_SUCCESS;
}

void RemoteProcess::unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) {
    client_->unmap(base, bytes, revoked);
    auto& space = MirrorSpace::get();
    if (!revoked) {
        space.give(base, bytes);
        return;
    }
    mmap(reinterpret_cast<void*>(base), bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1,
         0);
    std::lock_guard g(lock_);
    revoked_.emplace_back(base, bytes);
}

void RemoteProcess::release_address_space() {
    std::vector<std::pair<ULONG_PTR, SIZE_T>> revoked;
    {
        std::lock_guard g(lock_);
        revoked.swap(revoked_);
    }
    for (auto& [b, n] : revoked) MirrorSpace::get().give(b, n);
}

std::shared_ptr<RemoteProcess> create_remote_process(std::u16string image_name, std::shared_ptr<RemoteClient> client) {
    auto p = std::make_shared<RemoteProcess>(std::move(image_name), next_process_id(), std::move(client));
    register_process(p);
    return p;
}

size_t remote_mirror_bytes() { return MirrorSpace::get().used(); }

void release_probe_mirrors() {
    if (!t_mirrors.empty()) t_mirrors.release();
}

void flush_client_locks() {
    auto& c = coherent();
    if (c.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard g(c.lock);
    for (CopyLock* l : c.all) l->send_changes();
}

}  // namespace kernel
