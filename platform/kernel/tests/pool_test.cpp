#include <cstring>

#include "kernel/ex.h"
#include "kernel_fixture.h"
#include "kernel/pool_control.h"

namespace {

using PoolTest = KernelTest;
constexpr ULONG kUni1 = kernel::pool_tag("UNI1");
constexpr ULONG kStr1 = kernel::pool_tag("str1");

TEST_F(PoolTest, TagsAreCountedWhileLive) {
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kUni1);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 28, kUni1);
    void* c = ExAllocatePool2(POOL_FLAG_PAGED, 10, kStr1);
    ASSERT_TRUE(a && b && c);
    kernel::pool::TagStats s = kernel::pool::stats(kUni1);
    EXPECT_EQ(s.live_count, 2u);
    EXPECT_EQ(s.live_bytes, 128u);
    EXPECT_EQ(kernel::pool::live_count(kStr1), 1u);
    ExFreePoolWithTag(a, kUni1);
    ExFreePool(b);
    ExFreePoolWithTag(c, kStr1);
    s = kernel::pool::stats(kUni1);
    EXPECT_EQ(s.live_count, 0u);
    EXPECT_EQ(s.live_bytes, 0u);
    EXPECT_EQ(s.total_allocations, 2u);
    EXPECT_EQ(kernel::pool::tag_name(kUni1), "UNI1");
    EXPECT_EQ(kernel::pool::tag_name(0x0141), "A\\x01\\x00\\x00");
}

TEST_F(PoolTest, ContentsAndAlignment) {
    auto* z = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kUni1));
    auto* u = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kUni1));
    auto* page = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 8192, kUni1));
    auto* cache = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 10, kUni1));
    ASSERT_TRUE(z && u && page && cache);
    EXPECT_EQ(z[0] | z[63], 0);
    EXPECT_EQ(u[0], 0xA5);
    EXPECT_EQ(u[63], 0xA5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cache) % 64, 0u);
    for (void* p : {static_cast<void*>(z), static_cast<void*>(u), static_cast<void*>(page), static_cast<void*>(cache)})
        ExFreePoolWithTag(p, kUni1);
    // Flags naming no pool, or two, give nothing.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_UNINITIALIZED, 8, kUni1), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED, 8, kUni1), nullptr);
    EXPECT_EQ(bug_check_code_of([] { ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0); }), BAD_POOL_CALLER);
}

TEST_F(PoolTest, InjectedFailures) {
    kernel::pool::fail_nth_allocation(3);
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);
    void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);
    void* c = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);
    void* d = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);
    EXPECT_TRUE(a && b && d);
    EXPECT_EQ(c, nullptr);
    kernel::pool::fail_tag(kStr1);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_PAGED, 8, kStr1), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kStr1), nullptr);
    try {
        ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_RAISE_ON_FAILURE, 8, kStr1);
        ADD_FAILURE() << "no raise";
    } catch (const NtStatusException& e) {
        EXPECT_EQ(e.status, STATUS_INSUFFICIENT_RESOURCES);
    }
    void* e = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);  // other tags still work
    EXPECT_NE(e, nullptr);
    kernel::pool::clear_failures();
    void* f = ExAllocatePool2(POOL_FLAG_PAGED, 8, kStr1);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(kernel::pool::stats(kStr1).live_count, 1u);
    for (void* p : {a, b, d, e}) ExFreePoolWithTag(p, kUni1);
    ExFreePoolWithTag(f, kStr1);
}

TEST_F(PoolTest, WrongTagAndDoubleFreeAreBugChecks) {
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kUni1);
    try {
        ExFreePoolWithTag(a, kStr1);
        ADD_FAILURE();
    } catch (const kernel::BugCheck& b) {
        EXPECT_EQ(b.code(), BAD_POOL_CALLER);
        EXPECT_EQ(b.params()[0], 0x0Au);
        EXPECT_EQ(b.text(), "BAD_POOL_CALLER (0x000000C2): ExFreePoolWithTag with tag 'str1' of an allocation tagged 'UNI1'");
    }
    EXPECT_EQ(kernel::pool::live_count(kUni1), 1u);  // still live after the refused free
    ExFreePoolWithTag(a, kUni1);
    try {
        ExFreePoolWithTag(a, kUni1);
        ADD_FAILURE();
    } catch (const kernel::BugCheck& b) {
        EXPECT_EQ(b.code(), BAD_POOL_CALLER);
        EXPECT_EQ(b.params()[0], 0x07u);
    }
}

TEST_F(PoolTest, LeakReportListsLiveAllocationsByTag) {
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, kUni1);
    void* b = ExAllocatePool2(POOL_FLAG_PAGED, 24, kStr1);
    void* c = ExAllocatePool2(POOL_FLAG_NON_PAGED, 2, kUni1);
    ExFreePoolWithTag(c, kUni1);
    const std::string r = kernel::pool::leak_report();
    EXPECT_NE(r.find("pool: 2 allocation(s) live, 64 bytes"), std::string::npos) << r;
    EXPECT_NE(r.find("tag 'UNI1': 1 live, 40 bytes"), std::string::npos) << r;
    EXPECT_NE(r.find("tag 'str1': 1 live, 24 bytes"), std::string::npos) << r;
    EXPECT_NE(r.find("#1 "), std::string::npos) << r;
    EXPECT_NE(r.find("40 bytes NonPagedPoolNx"), std::string::npos) << r;
    EXPECT_NE(r.find("24 bytes PagedPool"), std::string::npos) << r;
    EXPECT_EQ(r.find("2 bytes"), std::string::npos) << r;
    ExFreePoolWithTag(a, kUni1);
    ExFreePoolWithTag(b, kStr1);
    EXPECT_EQ(kernel::pool::leak_report(), "");
}

TEST(PoolShutdown, ReportsLeaksAndStartsTheNextMachineClean) {
    kernel::boot();
    ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kUni1);
    kernel::ShutdownReport r = kernel::shutdown();
    EXPECT_EQ(r.leaked_allocations, 1u);
    EXPECT_NE(r.leak_report.find("tag 'UNI1': 1 live, 16 bytes"), std::string::npos) << r.leak_report;
    kernel::boot();
    EXPECT_EQ(kernel::pool::live_allocations(), 0u);
    EXPECT_EQ(kernel::pool::stats(kUni1).total_allocations, 0u);
    r = kernel::shutdown();
    EXPECT_EQ(r.leak_report, "");
}

}  // namespace
