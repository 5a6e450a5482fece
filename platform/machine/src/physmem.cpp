/*
 * Hands out page-aligned runs from a fixed range of physical addresses, backed by a memfd that is
 * mapped shared into the process. free_ holds the unused runs and runs_ the allocated ones;
 * together they cover the whole arena, and lock_ guards both. Turning a physical address into a
 * host pointer or back is plain offset arithmetic and takes no lock. One global instance is made
 * on first use, so its configuration must be set before that.
 */
#include "machine/physmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace machine {
namespace {

uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PhysicalMemory::PhysicalMemory(const PhysicalMemoryConfig& config) : base_(config.base), size_(config.size) {
    // A base of 0 is refused because 0 is the failure value of allocate and physical. Comparing
    // size_ with the limit minus base_ avoids a sum that could overflow.
    if (base_ % kPageSize || size_ % kPageSize || size_ == 0 || base_ == 0 || base_ > kPhysicalLimit ||
        size_ > kPhysicalLimit - base_)
        throw std::invalid_argument("physical memory: base and size must be whole pages below 4 GB");
    fd_ = memfd_create("zx-physical-memory", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) throw_errno("physical memory: memfd_create");
    // The size has to be set before the seals, which forbid changing it afterwards. With the size
    // fixed, no holder of the descriptor can shrink the file under the mapping.
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
        fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here,
        // with errno kept for the exception.
        const int e = errno;
        close(fd_);
        errno = e;
        throw_errno("physical memory: sizing the arena");
    }
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        close(fd_);
        errno = e;
        throw_errno("physical memory: mapping the arena");
    }
    host_ = static_cast<unsigned char*>(p);
    free_.emplace(base_, size_);
}

PhysicalMemory::~PhysicalMemory() {
    munmap(host_, size_);
    close(fd_);
}

// Takes the first free run, from the lowest address up, that meets the constraints; 0 means none
// does. The size is rounded up to whole pages, and runs_ records the rounded size.
uint64_t PhysicalMemory::allocate(uint64_t bytes, const PhysicalConstraints& where, PageUse use) {
    if (bytes == 0 || bytes > size_) return 0;
    bytes = round_up(bytes, kPageSize);
    const uint64_t boundary = where.boundary;
    // A run longer than the boundary would cross one wherever it was placed.
    if (boundary && (boundary % kPageSize || bytes > boundary)) return 0;
    std::lock_guard g(lock_);
    for (auto it = free_.begin(); it != free_.end() && it->first <= where.highest; ++it) {
        const uint64_t start = it->first, end = it->first + it->second;
        uint64_t c = std::max(start, round_up(where.lowest, kPageSize));
        // With a boundary of 0x10000, 0x2000 bytes at 0xF000 would end at 0x10FFF, so c moves to
        // 0x10000. One step is enough, since bytes is no larger than the boundary.
        if (boundary && c / boundary != (c + bytes - 1) / boundary) c = round_up(c, boundary);
        // highest is the last address the run may touch, hence the - 1. A run that fails here does
        // not end the search.
        if (c + bytes > end || c + bytes - 1 > where.highest) continue;
        // Split the free run around [c, c + bytes).
        free_.erase(it);
        if (c > start) free_.emplace(start, c - start);
        if (c + bytes < end) free_.emplace(c + bytes, end - (c + bytes));
        runs_.emplace(c, PhysicalRun{c, bytes, use});
        return c;
    }
    return 0;
}

// Takes only the exact start that allocate returned; an address inside a run gives false.
bool PhysicalMemory::free(uint64_t physical) {
    std::lock_guard g(lock_);
    auto r = runs_.find(physical);
    if (r == runs_.end()) return false;
    uint64_t start = r->second.physical, bytes = r->second.bytes;
    runs_.erase(r);
    // Give the pages back to the host: they read as zero from now on.
    fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file_offset(start)),
              static_cast<off_t>(bytes));
    // Joins the run with free neighbours, so no two free runs touch and large requests can still
    // be met. Freeing 0x1000 bytes at 0x3000 between free runs 0x1000-0x2FFF and 0x4000-0x4FFF
    // leaves one run of 0x4000 bytes at 0x1000.
    auto next = free_.lower_bound(start);
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            bytes += prev->second;
            free_.erase(prev);
        }
    }
    if (next != free_.end() && start + bytes == next->first) {
        bytes += next->second;
        free_.erase(next);
    }
    free_.emplace(start, bytes);
    return true;
}

// upper_bound finds the first run that starts after the address, so the one before it is the only
// candidate. The result is a copy and may be out of date once the lock is released.
std::optional<PhysicalRun> PhysicalMemory::run_containing(uint64_t physical) const {
    std::lock_guard g(lock_);
    auto it = runs_.upper_bound(physical);
    if (it == runs_.begin()) return std::nullopt;
    --it;
    if (physical - it->second.physical >= it->second.bytes) return std::nullopt;
    return it->second;
}

bool PhysicalMemory::mappable_range(uint64_t physical, uint64_t bytes) const {
    // The second test catches a sum that wraps around. The range must lie within a single run; two
    // adjacent mappable runs do not count as one.
    if (bytes == 0 || physical + bytes < physical) return false;
    const auto run = run_containing(physical);
    return run && run->use == PageUse::mappable && physical + bytes <= run->physical + run->bytes;
}

// Checks the arena's limits only, not whether the address is allocated.
void* PhysicalMemory::host(uint64_t physical) const {
    if (physical < base_ || physical - base_ >= size_) return nullptr;
    return host_ + (physical - base_);
}

uint64_t PhysicalMemory::physical(const void* host) const {
    const auto* p = static_cast<const unsigned char*>(host);
    if (p < host_ || p >= host_ + size_) return 0;
    return base_ + static_cast<uint64_t>(p - host_);
}

std::vector<PhysicalRun> PhysicalMemory::live_runs() const {
    std::lock_guard g(lock_);
    std::vector<PhysicalRun> out;
    out.reserve(runs_.size());
    for (const auto& [start, run] : runs_) out.push_back(run);
    return out;
}

uint64_t PhysicalMemory::free_bytes() const {
    std::lock_guard g(lock_);
    uint64_t n = 0;
    for (const auto& [start, bytes] : free_) n += bytes;
    return n;
}

namespace {

struct Global {
    std::mutex lock;
    PhysicalMemoryConfig config;
    std::atomic<PhysicalMemory*> memory{nullptr};  // made once, never freed
};

Global& global() {
    static Global* g = new Global;  // outlives static destructors of other units
    return *g;
}

}  // namespace

// The acquire load pairs with the release store, so calls after the first skip the lock and still
// see a finished object. If the constructor throws, the pointer stays null and the next call tries
// again.
PhysicalMemory& physical_memory() {
    auto& g = global();
    if (PhysicalMemory* m = g.memory.load(std::memory_order_acquire)) return *m;
    std::lock_guard l(g.lock);
    if (!g.memory.load(std::memory_order_relaxed))
        g.memory.store(new PhysicalMemory(g.config), std::memory_order_release);
    return *g.memory.load(std::memory_order_relaxed);
}

// Works only before the first physical_memory call; afterwards it returns false and changes
// nothing. The shared lock keeps the configuration from changing while the arena is being made.
bool configure_physical_memory(const PhysicalMemoryConfig& config) {
    auto& g = global();
    std::lock_guard l(g.lock);
    if (g.memory.load(std::memory_order_relaxed)) return false;
    g.config = config;
    return true;
}

}  // namespace machine
