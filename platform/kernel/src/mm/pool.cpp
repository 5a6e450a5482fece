// Pool with tags: allocations tracked per tag, leak report, injected failures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "kernel/ex.h"
#include "ke/ke_internal.h"
#include "machine/clock.h"
#include "kernel/pool_control.h"

namespace kernel {
namespace {

struct Allocation {
    ULONG tag;
    size_t size;
    bool paged;
    ULONG type;  // the POOL_TYPE, or the POOL_FLAGS pool bits
    uint64_t number;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, Allocation> live;
    std::map<ULONG, pool::TagStats> tags;
    uint64_t next_number = 1;
    size_t fail_countdown = 0;  // 0: off
    std::optional<std::thread::id> fail_thread;  // counts only this thread's allocations
    std::vector<ULONG> failing_tags;
};

Pool& pool_state() {
    static Pool* p = new Pool;
    return *p;
}

const char* type_name(bool paged, ULONG type) {
    if (paged) return "PagedPool";
    return (type & NonPagedPoolNx) ? "NonPagedPoolNx" : "NonPagedPool";
}

void* allocate(bool paged, ULONG type, size_t size, ULONG tag, bool zero, size_t align, const char* routine) {
    const KIRQL irql = cpu().irql;
    if (irql > (paged ? APC_LEVEL : DISPATCH_LEVEL))
        bug_check(BAD_POOL_CALLER,
                  std::string(routine) + " of " + (paged ? "paged" : "non-paged") + " pool at " + irql_name(irql),
                  0x08, irql, type, size);
    Pool& p = pool_state();
    {
        std::lock_guard g(p.lock);
        bool fail = std::find(p.failing_tags.begin(), p.failing_tags.end(), tag) != p.failing_tags.end();
        if (p.fail_countdown && (!p.fail_thread || *p.fail_thread == std::this_thread::get_id()) &&
            --p.fail_countdown == 0)
            fail = true;
        if (fail) return nullptr;
    }
    if (size >= 4096) align = 4096;
    void* mem = nullptr;
    if (posix_memalign(&mem, align, size ? size : 1) != 0) return nullptr;
    std::memset(mem, zero ? 0 : 0xA5, size);
    std::lock_guard g(p.lock);
    p.live.emplace(mem, Allocation{tag, size, paged, type, p.next_number++});
    pool::TagStats& s = p.tags[tag];
    s.tag = tag;
    ++s.live_count;
    s.live_bytes += size;
    ++s.total_allocations;
    return mem;
}

void release(void* mem, bool check_tag, ULONG tag, const char* routine) {
    Pool& p = pool_state();
    std::unique_lock g(p.lock);
    auto it = p.live.find(mem);
    if (it == p.live.end()) {
        g.unlock();
        bug_check(BAD_POOL_CALLER,
                  std::string(routine) + " of an address that is not a live pool allocation (freed twice, or never allocated)",
                  0x07, 0, reinterpret_cast<ULONG_PTR>(mem));
    }
    const Allocation a = it->second;
    const KIRQL irql = cpu().irql;
    if (irql > (a.paged ? APC_LEVEL : DISPATCH_LEVEL)) {
        g.unlock();
        bug_check(BAD_POOL_CALLER,
                  std::string(routine) + " of " + (a.paged ? "paged" : "non-paged") + " pool at " + irql_name(irql),
                  0x09, irql, a.type, reinterpret_cast<ULONG_PTR>(mem));
    }
    if (check_tag && tag != a.tag) {
        g.unlock();
        bug_check(BAD_POOL_CALLER,
                  std::string(routine) + " with tag '" + pool::tag_name(tag) + "' of an allocation tagged '" +
                      pool::tag_name(a.tag) + "'",
                  0x0A, reinterpret_cast<ULONG_PTR>(mem), a.tag, tag);
    }
    p.live.erase(it);
    pool::TagStats& s = p.tags[a.tag];
    --s.live_count;
    s.live_bytes -= a.size;
    g.unlock();
    std::free(mem);
}

std::string report_locked(Pool& p) {
    if (p.live.empty()) return "";
    size_t bytes = 0;
    for (auto& [m, a] : p.live) bytes += a.size;
    std::string out = "pool: " + std::to_string(p.live.size()) + " allocation(s) live, " + std::to_string(bytes) +
                      " bytes\n";
    std::vector<std::pair<void*, Allocation>> sorted(p.live.begin(), p.live.end());
    std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) {
        const std::string a = pool::tag_name(x.second.tag), b = pool::tag_name(y.second.tag);
        return a != b ? a < b : x.second.number < y.second.number;
    });
    ULONG current = 0;
    bool first = true;
    for (auto& [m, a] : sorted) {
        if (first || a.tag != current) {
            const pool::TagStats& s = p.tags[a.tag];
            out += "  tag '" + pool::tag_name(a.tag) + "': " + std::to_string(s.live_count) + " live, " +
                   std::to_string(s.live_bytes) + " bytes\n";
            current = a.tag;
            first = false;
        }
        char line[160];
        std::snprintf(line, sizeof line, "    #%llu %p %zu bytes %s\n", static_cast<unsigned long long>(a.number), m,
                      a.size, type_name(a.paged, a.type));
        out += line;
    }
    return out;
}

std::atomic<ULONG> g_timer_resolution{machine::kTickIncrement};

}  // namespace

void pool_reset() {
    g_timer_resolution.store(machine::kTickIncrement);
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    for (auto it = p.tags.begin(); it != p.tags.end();) {
        it->second.total_allocations = it->second.live_count;
        it = it->second.live_count ? std::next(it) : p.tags.erase(it);
    }
    p.next_number = 1;
    p.fail_countdown = 0;
    p.fail_thread.reset();
    p.fail_thread.reset();
    p.failing_tags.clear();
}

std::string pool_leak_report() {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    return report_locked(p);
}

size_t pool_release_all() {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    const size_t n = p.live.size();
    for (auto& [m, a] : p.live) std::free(m);
    p.live.clear();
    for (auto& [t, s] : p.tags) s.live_count = s.live_bytes = 0;
    return n;
}

namespace pool {

std::string tag_name(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

TagStats stats(ULONG tag) {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    auto it = p.tags.find(tag);
    return it == p.tags.end() ? TagStats{tag, 0, 0, 0} : it->second;
}

std::vector<TagStats> all_stats() {
    Pool& p = pool_state();
    std::vector<TagStats> out;
    {
        std::lock_guard g(p.lock);
        for (auto& [t, s] : p.tags) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return tag_name(a.tag) < tag_name(b.tag); });
    return out;
}

size_t live_count(ULONG tag) { return stats(tag).live_count; }

size_t live_allocations() {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    return p.live.size();
}

std::string leak_report() { return pool_leak_report(); }

void fail_nth_allocation(size_t n) {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    p.fail_countdown = n;
    p.fail_thread.reset();
}

void fail_nth_allocation_on_this_thread(size_t n) {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    p.fail_countdown = n;
    p.fail_thread = std::this_thread::get_id();
}

void fail_tag(ULONG tag) {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    p.failing_tags.push_back(tag);
}

void clear_failures() {
    Pool& p = pool_state();
    std::lock_guard g(p.lock);
    p.fail_countdown = 0;
    p.fail_thread.reset();
    p.failing_tags.clear();
}

}  // namespace pool
}  // namespace kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    const bool paged = (PoolType & 1) != 0;
    const size_t align = (PoolType & 4) ? 64 : 16;
    return kernel::allocate(paged, PoolType, NumberOfBytes, Tag, false, align, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    const POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    if (Tag == 0)
        kernel::bug_check(BAD_POOL_CALLER, "ExAllocatePool2 with tag 0", 0x9B, 0, static_cast<ULONG_PTR>(Flags),
                          NumberOfBytes);
    void* p = nullptr;
    if (kinds == POOL_FLAG_PAGED || kinds == POOL_FLAG_NON_PAGED || kinds == POOL_FLAG_NON_PAGED_EXECUTE) {
        const bool paged = kinds == POOL_FLAG_PAGED;
        const ULONG type = paged ? PagedPool : kinds == POOL_FLAG_NON_PAGED ? NonPagedPoolNx : NonPagedPool;
        p = kernel::allocate(paged, type, NumberOfBytes, Tag, !(Flags & POOL_FLAG_UNINITIALIZED),
                             (Flags & POOL_FLAG_CACHE_ALIGNED) ? 64 : 16, "ExAllocatePool2");
    }
    if (!p && (Flags & POOL_FLAG_RAISE_ON_FAILURE)) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kernel::pool_tag("None"));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { kernel::release(P, true, Tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID P) { kernel::release(P, false, 0, "ExFreePool"); }

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    LocalTime->QuadPart = SystemTime->QuadPart + int64_t{machine::clock().utc_offset_minutes()} * 600000000LL;
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
    SystemTime->QuadPart = LocalTime->QuadPart - int64_t{machine::clock().utc_offset_minutes()} * 600000000LL;
}


ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    if (!SetResolution) {
        kernel::g_timer_resolution.store(machine::kTickIncrement);
    } else {
        kernel::g_timer_resolution.store(std::clamp<ULONG>(DesiredTime, 5000, machine::kTickIncrement));
    }
    return kernel::g_timer_resolution.load();
}
