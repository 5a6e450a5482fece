// Probes of the program's buffers: what a request may do with them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "win32/device_transport.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kBig = 300;  // pages: more than one probe call takes

// kBig writable pages, then one read-only page and one no-access page.
struct Pages {
    uint8_t* base;
    Pages() {
        base = static_cast<uint8_t*>(
            mmap(nullptr, (kBig + 2) * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Marks each page with its index, cut to a byte, so that a probe which alters memory is
        // noticed. The read-only page is marked too, so this has to come before the protection
        // changes.
        for (size_t i = 0; i < kBig + 1; ++i) base[i * kPage] = uint8_t(i);
        mprotect(base + kBig * kPage, kPage, PROT_READ);
        mprotect(base + (kBig + 1) * kPage, kPage, PROT_NONE);
    }
    ~Pages() { munmap(base, (kBig + 2) * kPage); }
    uint8_t* page(size_t i) { return base + i * kPage; }
};

TEST(Probe, BothBuffersWritableInOneProbe) {
    Pages p;
    const size_t ro = kBig, none = kBig + 1;
    // Both ranges must be writable for a true result, and an empty range counts as writable even
    // with a null pointer. The range at offset 4000 with 200 bytes passes the page end at 4096 and
    // reaches 104 bytes into the read-only page. The wrapping range starts 4 bytes below the
    // highest address, so adding 16 overflows.
    struct Case {
        const char* name;
        const void* a;
        size_t an;
        const void* b;
        size_t bn;
        bool writable;
    } cases[] = {
        {"two small buffers", p.page(0) + 8, 16, p.page(3), 268, true},
        {"both on one page", p.page(1), 8, p.page(1) + 100, 8, true},
        {"an empty second", p.page(2), 8, nullptr, 0, true},
        {"an empty first", nullptr, 0, p.page(2), 8, true},
        {"the second over many pages", p.page(0), 8, p.page(1), (kBig - 1) * kPage, true},
        {"the first over many pages", p.page(0) + 1, kBig * kPage - 1, p.page(5), 8, true},
        {"the second read-only", p.page(0), 8, p.page(ro), 8, false},
        {"the first read-only", p.page(ro), 8, p.page(0), 8, false},
        {"the second runs into a read-only page", p.page(0), 8, p.page(kBig - 1) + 4000, 200, false},
        {"many pages whose last is read-only", p.page(7), 8, p.page(0), (kBig + 1) * kPage, false},
        {"the second not accessible", p.page(0), 8, p.page(none), 8, false},
        {"the first wraps", reinterpret_cast<void*>(~uintptr_t{0} - 4), 16, p.page(0), 8, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win32::program_writable_both(c.a, c.an, c.b, c.bn), c.writable) << c.name;
    // Stops at the no-access page, since reading that one would crash the test.
    for (size_t i = 0; i < kBig + 1; ++i) ASSERT_EQ(p.page(i)[0], uint8_t(i)) << "a probe changed page " << i;
    // Readable asks for less than writable: the read-only page passes here but not above.
    EXPECT_TRUE(win32::program_readable(p.page(ro), 8));
    EXPECT_FALSE(win32::program_readable(p.page(none), 8));
}

}  // namespace
