// Simulated physical memory: the machine's RAM below 4 GB as one shared
// memory arena of 4 KB pages.
//
// The arena is a sealed memfd (it can neither shrink nor grow, so a client
// that holds the descriptor cannot make the host fault), mapped once into
// this process: that mapping is the kernel's address of every page. Another
// process maps the same pages by mmap'ing fd() at file_offset(physical),
// which is how a view of physical pages reaches a client with no copy.
//
//   auto& pm = machine::physical_memory();
//   uint64_t pa = pm.allocate(8192, {.highest = 0xFFFFFFFF}, machine::PageUse::mappable);
//   void* kva = pm.host(pa);                 // the kernel's address
//   pm.physical(kva) == pa;
//   pm.mappable_range(pa + 0x40, 16);        // true: whole pages of one mappable run
//   pm.free(pa);
//
// Allocations are runs of whole pages. A run is "mappable" when it was
// allocated page-aligned for the purpose of being mapped into processes;
// only the pages of one live mappable run may ever be mapped. Freed pages
// are given back to the host and read as zero when allocated again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace machine {

inline constexpr uint64_t kPageSize = 4096;
inline constexpr unsigned kPageShift = 12;
inline constexpr uint64_t kPhysicalLimit = uint64_t{1} << 32;  // every page lies below 4 GB

struct PhysicalMemoryConfig {
    uint64_t base = 0x01000000;    // the first physical address (16 MB): 0 is never memory
    uint64_t size = 512ull << 20;  // bytes; the arena is sparse, untouched pages cost nothing
};

// Where a run may lie: lowest <= first byte, last byte <= highest, and it
// crosses no multiple of boundary (0: any).
struct PhysicalConstraints {
    uint64_t lowest = 0;
    uint64_t highest = kPhysicalLimit - 1;
    uint64_t boundary = 0;
};

enum class PageUse {
    kernel,    // never mapped into a process
    mappable,  // allocated page-aligned to be mapped into processes
};

struct PhysicalRun {
    uint64_t physical = 0;
    uint64_t bytes = 0;  // whole pages
    PageUse use = PageUse::kernel;
};

class PhysicalMemory {
public:
    // Throws std::system_error when the arena cannot be made, and
    // std::invalid_argument for a base or size that is not page-aligned or
    // reaches past 4 GB.
    explicit PhysicalMemory(const PhysicalMemoryConfig& config = {});
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    int fd() const { return fd_; }
    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }

    // A run of whole pages holding bytes (rounded up), placed by the
    // constraints; 0 when bytes is 0 or no free run fits.
    uint64_t allocate(uint64_t bytes, const PhysicalConstraints& where, PageUse use);
    // Frees the run that starts at physical; false when no live run starts there.
    bool free(uint64_t physical);

    // The live run holding the address, if any.
    std::optional<PhysicalRun> run_containing(uint64_t physical) const;
    // True when the pages covering [physical, physical + bytes) all belong to
    // one live mappable run (bytes > 0).
    bool mappable_range(uint64_t physical, uint64_t bytes) const;

    // This process's address of a physical address; nullptr outside the arena.
    void* host(uint64_t physical) const;
    // The physical address of a host address in the arena; 0 outside it.
    uint64_t physical(const void* host) const;
    // The arena file offset of a physical address (for mmap of fd()).
    uint64_t file_offset(uint64_t physical) const { return physical - base_; }

    std::vector<PhysicalRun> live_runs() const;
    uint64_t free_bytes() const;

private:
    int fd_ = -1;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    unsigned char* host_ = nullptr;

    mutable std::mutex lock_;
    std::map<uint64_t, uint64_t> free_;      // start -> bytes, coalesced
    std::map<uint64_t, PhysicalRun> runs_;   // start -> live run
};

// The machine's physical memory, made on first use (one per process).
PhysicalMemory& physical_memory();
// Sets the configuration of the machine's physical memory before its first
// use; false (and nothing changes) once it exists.
bool configure_physical_memory(const PhysicalMemoryConfig& config);

}  // namespace machine
