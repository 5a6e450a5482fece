// Views and frees racing: one thread allocates and frees contiguous memory
// while two processes' threads map and unmap views of it. After each free
// no view of the freed pages exists, whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/mm.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/section.h"
#include "kernel_fixture.h"
#include "kernel/mm_control.h"

namespace {

using MmMtTest = KernelTest;

TEST_F(MmMtTest, NoViewOutlivesTheFreeOfItsPages) {
    auto app = kernel::create_process(u"a.exe");
    auto other = kernel::create_process(u"b.exe");
    std::atomic<char*> published{nullptr};
    std::atomic<bool> running{true};
    std::atomic<int> mapped{0};
    std::atomic<int> tries{0};  // mappings attempted of a published address

    auto mapper = [&](kernel::LocalProcess& p) {
        kernel::run_in_process(p, [&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            HANDLE section = nullptr;
            ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa), STATUS_SUCCESS);
            while (running) {
                char* kva = published.load();
                if (!kva) {
                    std::this_thread::yield();
                    continue;
                }
                // The address may be freed at any moment: only its
                // physical address is used, never the memory.
                LARGE_INTEGER offset;
                offset.QuadPart = static_cast<LONGLONG>(machine::physical_memory().physical(kva));
                PVOID base = nullptr;
                SIZE_T size = PAGE_SIZE;
                if (NT_SUCCESS(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, ViewShare,
                                                  0, PAGE_READWRITE))) {
                    ++mapped;
                    if (mapped % 2) ZwUnmapViewOfSection(NtCurrentProcess(), base);
                }
                ++tries;
            }
            ZwClose(section);
        });
    };
    std::thread m1(mapper, std::ref(*app));
    std::thread m2(mapper, std::ref(*other));

    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    int stale = 0;
    for (int round = 0; round < 300; ++round) {
        auto* kva = static_cast<char*>(MmAllocateContiguousMemory(PAGE_SIZE, highest));
        ASSERT_NE(kva, nullptr);
        const uint64_t pa = machine::physical_memory().physical(kva);
        // The mappers race the free once they have tried the address a
        // few times (progress, not time slices, on a machine of few cores).
        const int before = tries.load();
        published = kva;
        while (tries.load() - before < 4) std::this_thread::yield();
        published = nullptr;
        MmFreeContiguousMemory(kva);
        for (auto* p : {app.get(), other.get()})
            for (const auto& v : p->views())
                if (v.physical == pa) ++stale;
    }
    running = false;
    m1.join();
    m2.join();
    EXPECT_EQ(stale, 0);
    EXPECT_GT(mapped.load(), 0) << "the race was run";
    app->terminate();
    other->terminate();
    EXPECT_EQ(kernel::mm::stats().views, 0u);
}

}  // namespace
