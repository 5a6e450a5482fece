// The "\Device\PhysicalMemory" section and views of its pages.
#include "kernel/section.h"

#include <string_view>

#include "base/text.h"
#include "kernel/bugcheck.h"
#include "kernel/ob.h"
#include "mm/mm_internal.h"

namespace kernel {
namespace {

class PhysicalMemorySection final : public Object {
public:
    const char* type_name() const override { return "Section"; }
};

std::shared_ptr<PhysicalMemorySection> physical_memory_section() {
    static auto* s = new std::shared_ptr<PhysicalMemorySection>(std::make_shared<PhysicalMemorySection>());
    return *s;
}

ACCESS_MASK section_rights(ACCESS_MASK desired) {
    ACCESS_MASK r = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) r |= SECTION_QUERY | SECTION_MAP_READ;
    if (desired & GENERIC_WRITE) r |= SECTION_MAP_WRITE;
    if (desired & GENERIC_EXECUTE) r |= SECTION_MAP_EXECUTE;
    if (desired & GENERIC_ALL) r |= SECTION_ALL_ACCESS;
    return r;
}

// The process a handle names: NtCurrentProcess() or a process handle.
NTSTATUS process_from_handle(HANDLE h, std::shared_ptr<Process>* out) {
    if (h == NtCurrentProcess()) {
        *out = std::static_pointer_cast<Process>(current_process().shared_from_this());
        return STATUS_SUCCESS;
    }
    auto obj = lookup_handle(h);
    if (!obj) return STATUS_INVALID_HANDLE;
    *out = std::dynamic_pointer_cast<Process>(obj);
    return *out ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

}  // namespace
}  // namespace kernel

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    kernel::require_passive("ZwOpenSection");
    if (!SectionHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING* n = ObjectAttributes->ObjectName;
    const std::u16string_view name(n->Buffer ? n->Buffer : u"", n->Length / sizeof(WCHAR));
    if (ObjectAttributes->RootDirectory || !base::iequals(name, u"\\Device\\PhysicalMemory"))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *SectionHandle = kernel::insert_handle(kernel::physical_memory_section(), kernel::section_rights(DesiredAccess));
    return STATUS_SUCCESS;
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect) {
    kernel::require_passive("ZwMapViewOfSection");
    ACCESS_MASK granted = 0;
    auto obj = kernel::lookup_handle(SectionHandle, &granted);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (!std::dynamic_pointer_cast<kernel::PhysicalMemorySection>(obj)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::shared_ptr<kernel::Process> process;
    if (NTSTATUS s = kernel::process_from_handle(ProcessHandle, &process); !NT_SUCCESS(s)) return s;
    // The view's address cannot be held below a given number of bits here.
    if (!BaseAddress || !ViewSize || ZeroBits != 0) return STATUS_INVALID_PARAMETER;
    if (InheritDisposition != ViewShare && InheritDisposition != ViewUnmap) return STATUS_INVALID_PARAMETER;
    if (AllocationType & ~MEM_TOP_DOWN) return STATUS_INVALID_PARAMETER;

    const ULONG cache = Win32Protect & (PAGE_NOCACHE | PAGE_WRITECOMBINE);
    const ULONG access = Win32Protect & ~cache;
    if (cache == (PAGE_NOCACHE | PAGE_WRITECOMBINE) || (access != PAGE_READONLY && access != PAGE_READWRITE))
        return STATUS_INVALID_PAGE_PROTECTION;
    const bool writable = access == PAGE_READWRITE;
    if (!(granted & SECTION_MAP_READ) || (writable && !(granted & SECTION_MAP_WRITE))) return STATUS_ACCESS_DENIED;

    const auto desired = reinterpret_cast<ULONG_PTR>(*BaseAddress);
    if (desired % PAGE_SIZE) return STATUS_MAPPED_ALIGNMENT;
    const LONGLONG offset = SectionOffset ? SectionOffset->QuadPart : 0;
    const SIZE_T size = *ViewSize;
    if (offset < 0) return STATUS_INVALID_PARAMETER;
    // The whole of physical memory is never a view.
    if (size == 0 || static_cast<uint64_t>(offset) + size < static_cast<uint64_t>(offset))
        return STATUS_INVALID_VIEW_SIZE;
    const uint64_t start = static_cast<uint64_t>(offset) & ~uint64_t{PAGE_SIZE - 1};
    const uint64_t end = ROUND_TO_PAGES(static_cast<uint64_t>(offset) + size);
    ULONG_PTR base = 0;
    const NTSTATUS s = kernel::ViewAccess::map(*process, start, end - start, writable, desired, &base);
    if (!NT_SUCCESS(s)) return s;
    *BaseAddress = reinterpret_cast<PVOID>(base);
    if (SectionOffset) SectionOffset->QuadPart = static_cast<LONGLONG>(start);
    *ViewSize = end - start;
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    kernel::require_passive("ZwUnmapViewOfSection");
    std::shared_ptr<kernel::Process> process;
    if (NTSTATUS s = kernel::process_from_handle(ProcessHandle, &process); !NT_SUCCESS(s)) return s;
    return kernel::ViewAccess::unmap(*process, reinterpret_cast<ULONG_PTR>(BaseAddress));
}
