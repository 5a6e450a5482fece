// Processes, probes, MDLs, contiguous memory and views of physical pages.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/ex.h"
#include "kernel/io.h"
#include "kernel/mm.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/section.h"
#include "kernel_fixture.h"
#include "kernel/mm_control.h"

namespace {

class MmTest : public KernelTest {
protected:
    void TearDown() override {
        app.reset();
        other.reset();
        EXPECT_EQ(kernel::mm::shutdown(), "");
        KernelTest::TearDown();
    }

    template <class F>
    static NTSTATUS raised_by(F&& f) {
        try {
            f();
        } catch (const NtStatusException& e) {
            return e.status;
        }
        return STATUS_SUCCESS;
    }

    static PHYSICAL_ADDRESS below_4g() {
        PHYSICAL_ADDRESS h;
        h.QuadPart = 0xFFFFFFFF;
        return h;
    }

    HANDLE open_physical_memory(ACCESS_MASK access = SECTION_ALL_ACCESS) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwOpenSection(&h, access, &oa), STATUS_SUCCESS);
        return h;
    }

    // Maps [kernel address, + size) into the current process as the driver does.
    NTSTATUS map(HANDLE section, void* kva, SIZE_T size, ULONG protect, void** user, SIZE_T* view = nullptr) {
        LARGE_INTEGER offset = MmGetPhysicalAddress(kva);
        PVOID base = nullptr;
        SIZE_T vsize = size;
        const NTSTATUS s =
            ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &vsize, ViewShare, 0, protect);
        if (NT_SUCCESS(s)) {
            *user = static_cast<char*>(base) + (MmGetPhysicalAddress(kva).QuadPart - offset.QuadPart);
            if (view) *view = vsize;
        }
        return s;
    }

    std::shared_ptr<kernel::LocalProcess> app = kernel::create_process(u"app.exe");
    std::shared_ptr<kernel::LocalProcess> other = kernel::create_process(u"other.exe");
};

TEST_F(MmTest, ThreadsRunInTheSystemProcessUntilAttached) {
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(kSystemProcessId));
    kernel::run_in_process(*app, [&] {
        EXPECT_EQ(PsGetCurrentProcess(), app->eprocess());
        EXPECT_EQ(IoGetCurrentProcess(), app->eprocess());
        kernel::run_in_process(*other, [&] { EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(other->eprocess())); });
        EXPECT_EQ(PsGetCurrentProcess(), app->eprocess());
    });
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess);
    EXPECT_NE(app->id(), other->id());
    EXPECT_EQ(app->id() % 4, 0u);

    KAPC_STATE outer, inner;
    KeStackAttachProcess(app->eprocess(), &outer);
    KeStackAttachProcess(other->eprocess(), &inner);
    EXPECT_EQ(bug_check_code_of([&] { KeUnstackDetachProcess(&outer); }), INVALID_PROCESS_DETACH_ATTEMPT);
    KeUnstackDetachProcess(&inner);
    KeUnstackDetachProcess(&outer);
}

TEST_F(MmTest, ProbesAcceptOnlyUserMemoryOfTheCurrentProcess) {
    auto* rw = static_cast<char*>(app->allocate_user(2 * PAGE_SIZE));
    alignas(8) static char ro_buf[64];
    app->add_user_range(ro_buf, sizeof ro_buf, false);
    int kernel_local = 0;
    struct Case {
        const char* name;
        const void* address;
        SIZE_T length;
        ULONG alignment;
        bool write;
        NTSTATUS expect;
    } cases[] = {
        {"whole block", rw, 2 * PAGE_SIZE, 1, true, STATUS_SUCCESS},
        {"read-only for reading", ro_buf, sizeof ro_buf, 4, false, STATUS_SUCCESS},
        {"read-only for writing", ro_buf, 8, 1, true, STATUS_ACCESS_VIOLATION},
        {"one byte past the block", rw + 1, 2 * PAGE_SIZE, 1, false, STATUS_ACCESS_VIOLATION},
        {"not user memory", &kernel_local, sizeof kernel_local, 1, false, STATUS_ACCESS_VIOLATION},
        {"kernel range", reinterpret_cast<void*>(MmUserProbeAddress), 1, 1, false, STATUS_ACCESS_VIOLATION},
        {"wrapping", rw, ~SIZE_T{0}, 1, false, STATUS_ACCESS_VIOLATION},
        {"misaligned", rw + 2, 4, 4, false, STATUS_DATATYPE_MISALIGNMENT},
        {"empty checks nothing", &kernel_local, 0, 1, true, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        const NTSTATUS got = kernel::run_in_process(*app, [&] {
            return raised_by([&] {
                if (c.write)
                    ProbeForWrite(const_cast<void*>(c.address), c.length, c.alignment);
                else
                    ProbeForRead(c.address, c.length, c.alignment);
            });
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
    EXPECT_EQ(raised_by([&] { ProbeForRead(rw, 1, 1); }), STATUS_ACCESS_VIOLATION) << "from the system process";
    kernel::run_in_process(*other, [&] {
        EXPECT_EQ(raised_by([&] { ProbeForRead(rw, 1, 1); }), STATUS_ACCESS_VIOLATION) << "another process";
    });
    app->terminate();
    kernel::run_in_process(*app, [&] {
        EXPECT_EQ(raised_by([&] { ProbeForRead(rw, 1, 1); }), STATUS_ACCESS_VIOLATION) << "ended process";
    });
}

TEST_F(MmTest, LockedUserPagesAreReachedAtTheSystemAddress) {
    auto* buf = static_cast<char*>(app->allocate_user(PAGE_SIZE));
    PMDL mdl = IoAllocateMdl(buf + 0x10, 0x20, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buf + 0x10);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 0x20u);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 0x10u);
    EXPECT_EQ(MmGetMdlBaseVa(mdl), buf);
    kernel::run_in_process(*app, [&] { MmProbeAndLockPages(mdl, UserMode, IoModifyAccess); });
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION), MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    EXPECT_EQ(mdl->Process, app->eprocess());
    auto* sys = static_cast<char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), sys) << "mapped once";
    // The user frees its memory while the kernel holds the lock: the pages stay.
    EXPECT_TRUE(app->free_user(buf));
    std::memcpy(sys, "written by the kernel", 22);
    EXPECT_EQ(bug_check_code_of([&] { IoFreeMdl(mdl); }), MEMORY_MANAGEMENT) << "pages still locked";
    EXPECT_EQ(bug_check_code_of([&] { MmProbeAndLockPages(mdl, KernelMode, IoReadAccess); }), MEMORY_MANAGEMENT);
    MmUnlockPages(mdl);
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    EXPECT_EQ(bug_check_code_of([&] { MmUnlockPages(mdl); }), MEMORY_MANAGEMENT);
    EXPECT_EQ(kernel::mm::stats().locked_mdls, 0u);
    IoFreeMdl(mdl);
}

TEST_F(MmTest, ProbeAndLockRaisesForABadUserBuffer) {
    alignas(8) static char ro_buf[32];
    app->add_user_range(ro_buf, sizeof ro_buf, false);
    int kernel_local = 0;
    struct Case {
        const char* name;
        void* address;
        ULONG length;
        KPROCESSOR_MODE mode;
        LOCK_OPERATION op;
        NTSTATUS expect;
    } cases[] = {
        {"read-only for reading", ro_buf, sizeof ro_buf, UserMode, IoReadAccess, STATUS_SUCCESS},
        {"read-only for writing", ro_buf, sizeof ro_buf, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {"read-only for modify", ro_buf, 1, UserMode, IoModifyAccess, STATUS_ACCESS_VIOLATION},
        {"past the range", ro_buf, sizeof ro_buf + 1, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel memory as user", &kernel_local, 4, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel memory as kernel", &kernel_local, 4, KernelMode, IoModifyAccess, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        PMDL mdl = IoAllocateMdl(c.address, c.length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        const NTSTATUS got =
            kernel::run_in_process(*app, [&] { return raised_by([&] { MmProbeAndLockPages(mdl, c.mode, c.op); }); });
        EXPECT_EQ(got, c.expect) << c.name;
        if (NT_SUCCESS(got)) {
            EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), c.address) << c.name;
            MmUnlockPages(mdl);
        } else {
            EXPECT_EQ(mdl->MdlFlags & MDL_PAGES_LOCKED, 0) << c.name;
        }
        IoFreeMdl(mdl);
    }
}

TEST_F(MmTest, MdlsOfNonPagedMemoryAndOfRequests) {
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kernel::pool_tag("Test"));
    IRP irp{};
    PMDL first = IoAllocateMdl(pool, 100, FALSE, FALSE, &irp);
    PMDL second = IoAllocateMdl(pool, 50, TRUE, FALSE, &irp);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(irp.MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    MmBuildMdlForNonPagedPool(first);
    EXPECT_TRUE(first->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), pool);
    EXPECT_EQ(IoAllocateMdl(pool, 0, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(MmSizeOfMdl(reinterpret_cast<void*>(0xFF0), 0x20), sizeof(MDL) + 2 * sizeof(PFN_NUMBER));
    IoFreeMdl(second);
    IoFreeMdl(first);
    ExFreePoolWithTag(pool, kernel::pool_tag("Test"));
}

TEST_F(MmTest, ContiguousMemoryHasPhysicalAddressesBelowTheLimit) {
    PHYSICAL_ADDRESS limit;
    limit.QuadPart = 0x0FFFFFFF;
    auto* p = static_cast<unsigned char*>(MmAllocateContiguousMemory(3 * PAGE_SIZE + 1, limit));
    ASSERT_NE(p, nullptr);
    const LONGLONG pa = MmGetPhysicalAddress(p + 5).QuadPart;
    EXPECT_EQ(pa % PAGE_SIZE, 5);
    EXPECT_LE(pa - 5 + 4 * PAGE_SIZE - 1, limit.QuadPart);
    EXPECT_EQ(p[0], 0xA5) << "not zeroed, as on Windows";
    EXPECT_EQ(p[4 * PAGE_SIZE - 1], 0xA5) << "whole pages";
    EXPECT_EQ(kernel::mm::stats().physical_bytes, 4 * PAGE_SIZE);
    int local = 0;
    EXPECT_EQ(MmGetPhysicalAddress(&local).QuadPart, 0) << "pool and stacks are not simulated physical memory";
    limit.QuadPart = machine::physical_memory().base() - 1;
    EXPECT_EQ(MmAllocateContiguousMemory(PAGE_SIZE, limit), nullptr) << "no memory below the arena";
    EXPECT_EQ(bug_check_code_of([&] { MmFreeContiguousMemory(p + PAGE_SIZE); }), MEMORY_MANAGEMENT);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(bug_check_code_of([&] { MmFreeContiguousMemory(p); }), IRQL_NOT_LESS_OR_EQUAL);
    KeLowerIrql(old);
    MmFreeContiguousMemory(p);
    EXPECT_EQ(kernel::mm::stats().physical_allocations, 0u);
}

TEST_F(MmTest, OnlyPhysicalMemoryIsASection) {
    struct Case {
        const char16_t* name;
        NTSTATUS expect;
    } cases[] = {
        {u"\\Device\\PhysicalMemory", STATUS_SUCCESS},
        {u"\\device\\physicalmemory", STATUS_SUCCESS},
        {u"\\Device\\PhysicalMemory2", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\BaseNamedObjects\\x", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwOpenSection(&h, SECTION_ALL_ACCESS, &oa), c.expect);
        if (h) {
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        }
    }
}

TEST_F(MmTest, AViewShowsTheSamePagesAsTheKernel) {
    auto* kva = static_cast<char*>(MmAllocateContiguousMemory(2 * PAGE_SIZE, below_4g()));
    HANDLE section = open_physical_memory();
    kernel::run_in_process(*app, [&] {
        char* user = nullptr;
        SIZE_T view = 0;
        ASSERT_EQ(map(section, kva + 0x40, 0x100, PAGE_READWRITE, reinterpret_cast<void**>(&user), &view),
                  STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) & 0xFFF, 0x040u);
        EXPECT_EQ(view, PAGE_SIZE) << "rounded to whole pages";
        std::strcpy(user, "from the process");
        EXPECT_STREQ(kva + 0x40, "from the process");
        std::strcpy(kva + 0x80, "from the kernel");
        EXPECT_STREQ(user + 0x40, "from the kernel");
        EXPECT_NO_THROW(ProbeForWrite(user, 0x100, 1)) << "a view is user memory of its process";
        ASSERT_EQ(app->views().size(), 1u);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_SUCCESS) << "any address in the view";
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_NOT_MAPPED_VIEW);

        ASSERT_EQ(map(section, kva, 2 * PAGE_SIZE, PAGE_READONLY, reinterpret_cast<void**>(&user)), STATUS_SUCCESS);
        EXPECT_STREQ(user + 0x80, "from the kernel");
        EXPECT_EQ(raised_by([&] { ProbeForWrite(user, 1, 1); }), STATUS_ACCESS_VIOLATION) << "read-only view";
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user + PAGE_SIZE), STATUS_SUCCESS);
    });
    ZwClose(section);
    MmFreeContiguousMemory(kva);
}

TEST_F(MmTest, MapsOnlyWholePagesAllocatedForMapping) {
    auto* kva = static_cast<char*>(MmAllocateContiguousMemory(PAGE_SIZE, below_4g()));
    void* kernel_pages =
        kernel::mm::allocate_physical(PAGE_SIZE, {}, machine::PageUse::kernel, true);
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, PAGE_SIZE, kernel::pool_tag("Test"));
    void* freed = MmAllocateContiguousMemory(PAGE_SIZE, below_4g());
    MmFreeContiguousMemory(freed);
    HANDLE section = open_physical_memory();
    HANDLE read_only = open_physical_memory(SECTION_MAP_READ);
    struct Case {
        const char* name;
        HANDLE section;
        void* kva;
        SIZE_T size;
        ULONG protect;
        NTSTATUS expect;
    } cases[] = {
        {"contiguous memory", section, kva, PAGE_SIZE, PAGE_READWRITE, STATUS_SUCCESS},
        {"uncached", section, kva, 16, PAGE_READWRITE | PAGE_NOCACHE, STATUS_SUCCESS},
        {"past its end", section, kva + 16, PAGE_SIZE, PAGE_READWRITE, STATUS_ACCESS_DENIED},
        {"kernel pages", section, kernel_pages, 16, PAGE_READWRITE, STATUS_ACCESS_DENIED},
        {"pool", section, pool, 16, PAGE_READWRITE, STATUS_ACCESS_DENIED},
        {"freed pages", section, freed, 16, PAGE_READONLY, STATUS_ACCESS_DENIED},
        {"execute", section, kva, 16, PAGE_EXECUTE_READWRITE, STATUS_INVALID_PAGE_PROTECTION},
        {"no access", section, kva, 16, PAGE_NOACCESS, STATUS_INVALID_PAGE_PROTECTION},
        {"empty", section, kva, 0, PAGE_READWRITE, STATUS_INVALID_VIEW_SIZE},
        {"read-only handle, read-write view", read_only, kva, 16, PAGE_READWRITE, STATUS_ACCESS_DENIED},
        {"read-only handle, read-only view", read_only, kva, 16, PAGE_READONLY, STATUS_SUCCESS},
        {"not a handle", nullptr, kva, 16, PAGE_READONLY, STATUS_INVALID_HANDLE},
    };
    kernel::run_in_process(*app, [&] {
        for (const auto& c : cases) {
            void* user = nullptr;
            EXPECT_EQ(map(c.section, c.kva, c.size, c.protect, &user), c.expect) << c.name;
            if (user) {
                EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_SUCCESS) << c.name;
            }
        }
    });
    EXPECT_TRUE(app->views().empty());
    void* user = nullptr;
    EXPECT_EQ(map(section, kva, 16, PAGE_READWRITE, &user), STATUS_NOT_SUPPORTED) << "the system process";
    ZwClose(read_only);
    ZwClose(section);
    ExFreePoolWithTag(pool, kernel::pool_tag("Test"));
    kernel::mm::free_physical(kernel_pages);
    MmFreeContiguousMemory(kva);
}

TEST_F(MmTest, AViewIsUnmappedOnlyInItsProcess) {
    auto* kva = static_cast<char*>(MmAllocateContiguousMemory(PAGE_SIZE, below_4g()));
    HANDLE section = open_physical_memory();
    char* user = nullptr;
    kernel::run_in_process(*app, [&] {
        ASSERT_EQ(map(section, kva, 64, PAGE_READWRITE, reinterpret_cast<void**>(&user)), STATUS_SUCCESS);
    });
    kernel::run_in_process(*other, [&] {
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_NOT_MAPPED_VIEW);
    });
    EXPECT_EQ(app->views().size(), 1u);
    std::strcpy(user, "still mapped");
    EXPECT_STREQ(kva, "still mapped");
    // On behalf of the owner, through a handle to its process.
    HANDLE process = kernel::insert_handle(app);
    EXPECT_EQ(ZwUnmapViewOfSection(process, user), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnmapViewOfSection(section, user), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(process);
    ZwClose(section);
    MmFreeContiguousMemory(kva);
}

TEST_F(MmTest, AViewAtAChosenAddress) {
    auto* kva = static_cast<char*>(MmAllocateContiguousMemory(PAGE_SIZE, below_4g()));
    HANDLE section = open_physical_memory();
    kernel::run_in_process(*app, [&] {
        LARGE_INTEGER offset = MmGetPhysicalAddress(kva);
        SIZE_T size = 64;
        // An address that was free a moment ago: another thread of the
        // process may map something there before the view does, so a
        // conflict takes a new address.
        char* first = nullptr;
        PVOID base = nullptr;
        NTSTATUS status = STATUS_CONFLICTING_ADDRESSES;
        for (int i = 0; i < 20 && status == STATUS_CONFLICTING_ADDRESSES; ++i) {
            ASSERT_EQ(map(section, kva, 64, PAGE_READWRITE, reinterpret_cast<void**>(&first)), STATUS_SUCCESS);
            ASSERT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), first), STATUS_SUCCESS);
            base = first;
            status = ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, ViewUnmap, 0,
                                        PAGE_READWRITE);
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(base, first);
        PVOID again = first;
        EXPECT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &again, 0, 0, &offset, &size, ViewUnmap, 0,
                                     PAGE_READWRITE),
                  STATUS_CONFLICTING_ADDRESSES);
        PVOID odd = first + 8;
        EXPECT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &odd, 0, 0, &offset, &size, ViewUnmap, 0,
                                     PAGE_READWRITE),
                  STATUS_MAPPED_ALIGNMENT);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_SUCCESS);
    });
    ZwClose(section);
    MmFreeContiguousMemory(kva);
}

TEST_F(MmTest, FreeingMemoryPurgesEveryViewOfIt) {
    auto* kva = static_cast<char*>(MmAllocateContiguousMemory(2 * PAGE_SIZE, below_4g()));
    auto* keep = static_cast<char*>(MmAllocateContiguousMemory(PAGE_SIZE, below_4g()));
    HANDLE section = open_physical_memory();
    char *a = nullptr, *b = nullptr, *k = nullptr;
    kernel::run_in_process(*app, [&] {
        ASSERT_EQ(map(section, kva, 2 * PAGE_SIZE, PAGE_READWRITE, reinterpret_cast<void**>(&a)), STATUS_SUCCESS);
        ASSERT_EQ(map(section, keep, 16, PAGE_READWRITE, reinterpret_cast<void**>(&k)), STATUS_SUCCESS);
    });
    kernel::run_in_process(*other, [&] {
        ASSERT_EQ(map(section, kva + PAGE_SIZE, 16, PAGE_READONLY, reinterpret_cast<void**>(&b)), STATUS_SUCCESS);
    });
    EXPECT_EQ(kernel::mm::stats().views, 3u);
    MmFreeContiguousMemory(kva);
    EXPECT_EQ(kernel::mm::stats().views, 1u) << "only the view of other memory is left";
    EXPECT_FALSE(app->find_view(reinterpret_cast<ULONG_PTR>(a), nullptr));
    EXPECT_FALSE(other->find_view(reinterpret_cast<ULONG_PTR>(b), nullptr));
    kernel::run_in_process(*app, [&] {
        EXPECT_EQ(raised_by([&] { ProbeForRead(a, 1, 1); }), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), a), STATUS_NOT_MAPPED_VIEW);
    });
    // A stale user pointer faults instead of reaching reused pages.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(*static_cast<volatile char*>(a) = 1, "");
    std::strcpy(k, "kept");
    EXPECT_STREQ(keep, "kept");

    // Ending a process unmaps all of its views.
    app->terminate();
    EXPECT_EQ(kernel::mm::stats().views, 0u);
    ZwClose(section);
    MmFreeContiguousMemory(keep);
}

TEST_F(MmTest, ShutdownReportsAndReleasesWhatWasLeft) {
    void* kva = MmAllocateContiguousMemory(PAGE_SIZE, below_4g());
    HANDLE section = open_physical_memory();
    void* user = nullptr;
    kernel::run_in_process(*app, [&] { ASSERT_EQ(map(section, kva, 16, PAGE_READWRITE, &user), STATUS_SUCCESS); });
    ZwClose(section);
    auto* buf = app->allocate_user(64);
    PMDL mdl = IoAllocateMdl(buf, 64, FALSE, FALSE, nullptr);
    kernel::run_in_process(*app, [&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); });
    const std::string report = kernel::mm::shutdown();
    EXPECT_NE(report.find("views still mapped: 1"), std::string::npos) << report;
    EXPECT_NE(report.find("MDLs with locked pages: 1"), std::string::npos) << report;
    EXPECT_NE(report.find("contiguous memory: 1 allocations, 4096 bytes live"), std::string::npos) << report;
    EXPECT_TRUE(app->terminated());
    const auto st = kernel::mm::stats();
    EXPECT_EQ(st.physical_allocations + st.locked_mdls + st.views, 0u);
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;  // its lock went with the machine
    IoFreeMdl(mdl);
}

}  // namespace
