/*
 * Tests an allocator that hands out page runs from a fixed range of physical addresses backed by a
 * shareable file. A run is placed by allocate under address constraints, reached through host, and
 * given back with free, which must merge neighbours and let the pages read as zero when handed out
 * again. Address 0 means refusal or not found throughout, so tests compare against it. The last
 * tests cover which ranges may be mapped, sharing with a child process, and configurations the
 * constructor rejects.
 */
#include "machine/physmem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using machine::kPageSize;
using machine::PageUse;
using machine::PhysicalConstraints;
using machine::PhysicalMemory;

constexpr uint64_t kBase = 0x100000;
// 64 pages, so eight runs of eight pages fill the arena exactly.
constexpr uint64_t kSize = 64 * kPageSize;

struct PlacementCase {
    const char* name;
    uint64_t bytes;
    // In order: the lowest address, the highest address the run's last byte may have, and a
    // boundary the run must not cross, 0 for none.
    PhysicalConstraints where;
    uint64_t expect;  // 0: refused
};

TEST(PhysicalMemory, PlacesRunsWithinTheConstraints) {
    // For the boundary case, two pages from page 3 would cover pages 3 and 4 and cross the 4-page
    // boundary, so the run moves to page 4. Five pages cross such a boundary wherever they start,
    // hence the refusal.
    const PlacementCase cases[] = {
        {"first fit", 1, {}, kBase},
        {"rounded to pages", kPageSize + 1, {}, kBase},
        {"lowest rounded up to a page", kPageSize, {kBase + 5, ~0ull, 0}, kBase + kPageSize},
        {"ends exactly at highest", 2 * kPageSize, {0, kBase + 2 * kPageSize - 1, 0}, kBase},
        {"one byte past highest", 2 * kPageSize, {0, kBase + 2 * kPageSize - 2, 0}, 0},
        {"moved to the next boundary", 2 * kPageSize, {kBase + 3 * kPageSize, ~0ull, 4 * kPageSize},
         kBase + 4 * kPageSize},
        {"larger than the boundary", 5 * kPageSize, {0, ~0ull, 4 * kPageSize}, 0},
        {"larger than the arena", kSize + kPageSize, {}, 0},
        {"zero bytes", 0, {}, 0},
        {"the whole arena", kSize, {}, kBase},
    };
    for (const auto& c : cases) {
        // A new arena for each case, so the expected addresses do not depend on earlier
        // allocations.
        PhysicalMemory pm({kBase, kSize});
        EXPECT_EQ(pm.allocate(c.bytes, c.where, PageUse::kernel), c.expect) << c.name;
    }
}

TEST(PhysicalMemory, FreedRunsCoalesceAndReadZero) {
    PhysicalMemory pm({kBase, kSize});
    uint64_t runs[8];
    for (auto& r : runs) {
        r = pm.allocate(8 * kPageSize, {}, PageUse::mappable);
        ASSERT_NE(r, 0u);
        // Dirties the pages, so that the zeros read at the end prove clearing and not just
        // untouched memory.
        std::memset(pm.host(r), 0x5A, 8 * kPageSize);
    }
    EXPECT_EQ(pm.allocate(kPageSize, {}, PageUse::kernel), 0u) << "the arena is full";
    // Free in an order that needs merging on both sides.
    for (int i : {1, 3, 2, 0, 7, 5, 6, 4}) EXPECT_TRUE(pm.free(runs[i]));
    EXPECT_FALSE(pm.free(runs[0])) << "a second free of the same run";
    EXPECT_FALSE(pm.free(kBase + kPageSize)) << "not the start of a run";
    EXPECT_EQ(pm.free_bytes(), kSize);
    // The free byte count would be right even with the space in pieces; one run of the full size
    // succeeds only if the pieces were merged. Freeing run 2 after 1 and 3 joins on both sides,
    // and run 4 closes the last gap.
    const uint64_t all = pm.allocate(kSize, {}, PageUse::kernel);
    ASSERT_EQ(all, kBase);
    const auto* p = static_cast<const unsigned char*>(pm.host(all));
    // The odd step samples each page at changing offsets without reading every byte.
    for (uint64_t i = 0; i < kSize; i += 509) ASSERT_EQ(p[i], 0) << "offset " << i;
}

TEST(PhysicalMemory, MappableRangeIsWholePagesOfOneMappableRun) {
    PhysicalMemory pm({kBase, kSize});
    const uint64_t a = pm.allocate(2 * kPageSize, {}, PageUse::mappable);
    const uint64_t b = pm.allocate(2 * kPageSize, {}, PageUse::mappable);
    const uint64_t k = pm.allocate(kPageSize, {}, PageUse::kernel);
    // The two runs must touch, so that the case reaching into the next run fails for crossing
    // between runs and not for hitting free pages.
    ASSERT_EQ(b, a + 2 * kPageSize);
    struct Case {
        const char* name;
        uint64_t physical, bytes;
        bool expect;
    } cases[] = {
        {"whole run", a, 2 * kPageSize, true},
        {"inside a page", a + 0x40, 0x10, true},
        {"to the run's last byte", a + 1, 2 * kPageSize - 1, true},
        {"into the next run", a + kPageSize, 2 * kPageSize, false},
        {"kernel pages", k, 1, false},
        {"free pages", k + kPageSize, 1, false},
        {"below the arena", kBase - kPageSize, 1, false},
        {"empty", a, 0, false},
        {"wrapping", a, ~0ull, false},
    };
    // The range need not be page-aligned: a + 1 with one byte less than two pages ends exactly at
    // the run's end. In the wrapping case start plus length overflows to a - 1, which a simple end
    // comparison would accept.
    for (const auto& c : cases) EXPECT_EQ(pm.mappable_range(c.physical, c.bytes), c.expect) << c.name;
    pm.free(a);
    EXPECT_FALSE(pm.mappable_range(a, 1)) << "freed";
}

TEST(PhysicalMemory, TranslatesBetweenHostAndPhysical) {
    PhysicalMemory pm({kBase, kSize});
    const uint64_t a = pm.allocate(kPageSize, {}, PageUse::kernel);
    auto* h = static_cast<unsigned char*>(pm.host(a + 0x123));
    EXPECT_EQ(pm.physical(h), a + 0x123);
    // The arena is half open: its base belongs to it, base plus size does not.
    EXPECT_EQ(pm.host(kBase - 1), nullptr);
    EXPECT_EQ(pm.host(kBase + kSize), nullptr);
    int local = 0;
    EXPECT_EQ(pm.physical(&local), 0u);
    // Taking off the offset in the page and the run's distance from the base gives the arena's
    // first host byte; adding the size gives the first byte outside.
    EXPECT_EQ(pm.physical(h - 0x123 - (a - kBase) + kSize), 0u) << "one past the arena";
}

TEST(PhysicalMemory, AnotherProcessMapsTheSamePages) {
    PhysicalMemory pm({kBase, kSize});
    const uint64_t a = pm.allocate(2 * kPageSize, {}, PageUse::mappable);
    // Seven bytes include the terminating zero, which the string comparison at the end relies on
    // for the child's text too.
    std::memcpy(pm.host(a), "kernel", 7);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client: maps the run's second page by descriptor and offset.
        void* v = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pm.fd(),
                       static_cast<off_t>(pm.file_offset(a + kPageSize)));
        void* w = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, pm.fd(), static_cast<off_t>(pm.file_offset(a)));
        if (v == MAP_FAILED || w == MAP_FAILED) _exit(2);
        if (std::memcmp(w, "kernel", 7) != 0) _exit(3);
        std::memcpy(v, "client", 7);
        if (ftruncate(pm.fd(), 0) == 0) _exit(4);  // sealed: the arena cannot shrink under the host
        // _exit leaves the child without running the test framework's or the parent's cleanup a
        // second time; the codes 2 to 4 tell which step failed.
        _exit(0);
    }
    int status = 0;
    // Waiting first ensures the child's write is complete before the parent reads the page.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(static_cast<const char*>(pm.host(a + kPageSize)), "client");
}

TEST(PhysicalMemory, RefusesABadConfiguration) {
    EXPECT_THROW(PhysicalMemory({kBase + 1, kSize}), std::invalid_argument);
    EXPECT_THROW(PhysicalMemory({kBase, kSize + 1}), std::invalid_argument);
    // The base is high enough that two pages from it run past 4 GiB.
    EXPECT_THROW(PhysicalMemory({0xFFFFF000, 2 * kPageSize}), std::invalid_argument);
    // An arena at 0 would make its first page indistinguishable from a refused allocation.
    EXPECT_THROW(PhysicalMemory({0, kSize}), std::invalid_argument);
}

}  // namespace
