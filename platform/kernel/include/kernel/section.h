// Sections: "\Device\PhysicalMemory" and views of its pages in a process.
//
//   UNICODE_STRING name;
//   RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
//   OBJECT_ATTRIBUTES oa;
//   InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
//   HANDLE section;
//   ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa);
//   PVOID base = nullptr;
//   SIZE_T size = length;
//   LARGE_INTEGER offset = MmGetPhysicalAddress(kernel_address);
//   ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &size, ViewShare, 0, PAGE_READWRITE);
//   ... user address = base + (physical - offset) ...
//   ZwUnmapViewOfSection(NtCurrentProcess(), base);
//   ZwClose(section);
//
// The section offset (the physical address) is rounded down to its page
// and the view size up to whole pages; both are written back, and the
// view's base is page-aligned. A write through the view is seen at the
// kernel's address of the pages and the other way round.
//
// The safe form: only the pages of one live run of physical memory that
// was allocated page-aligned for mapping (contiguous memory, common
// buffers) are ever mapped; any other physical page is refused with
// STATUS_ACCESS_DENIED. Freeing memory purges every view of its pages,
// and ending a process unmaps all of its views, so that no view of freed
// pages ever exists.
#pragma once

#include "kernel/mm.h"
#include "kernel/ntdef.h"

using PSIZE_T = SIZE_T*;

enum SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 };

constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
constexpr ACCESS_MASK SECTION_MAP_EXECUTE = 0x0008;
constexpr ACCESS_MASK SECTION_EXTEND_SIZE = 0x0010;
constexpr ACCESS_MASK SECTION_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SECTION_QUERY | SECTION_MAP_WRITE |
                                           SECTION_MAP_READ | SECTION_MAP_EXECUTE | SECTION_EXTEND_SIZE;

// Page protections.
constexpr ULONG PAGE_NOACCESS = 0x01;
constexpr ULONG PAGE_READONLY = 0x02;
constexpr ULONG PAGE_READWRITE = 0x04;
constexpr ULONG PAGE_WRITECOPY = 0x08;
constexpr ULONG PAGE_EXECUTE = 0x10;
constexpr ULONG PAGE_EXECUTE_READ = 0x20;
constexpr ULONG PAGE_EXECUTE_READWRITE = 0x40;
constexpr ULONG PAGE_GUARD = 0x100;
constexpr ULONG PAGE_NOCACHE = 0x200;
constexpr ULONG PAGE_WRITECOMBINE = 0x400;

// Allocation types.
constexpr ULONG MEM_COMMIT = 0x00001000;
constexpr ULONG MEM_RESERVE = 0x00002000;
constexpr ULONG MEM_TOP_DOWN = 0x00100000;
constexpr ULONG MEM_LARGE_PAGES = 0x20000000;

// Only "\Device\PhysicalMemory" exists (STATUS_OBJECT_NAME_NOT_FOUND for
// any other name). PASSIVE_LEVEL.
NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);

// Maps a view of the physical pages [*SectionOffset, + *ViewSize) into the
// process (NtCurrentProcess() or a process handle). *BaseAddress null: the
// process chooses; else the page-aligned address wanted
// (STATUS_CONFLICTING_ADDRESSES when taken). Win32Protect PAGE_READONLY or
// PAGE_READWRITE, optionally with PAGE_NOCACHE or PAGE_WRITECOMBINE
// (STATUS_INVALID_PAGE_PROTECTION otherwise; PAGE_READWRITE needs
// SECTION_MAP_WRITE on the handle). STATUS_ACCESS_DENIED for pages that are
// not mappable memory (see above). PASSIVE_LEVEL.
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect);
// Unmaps the view that holds BaseAddress from the process;
// STATUS_NOT_MAPPED_VIEW when no view of that process holds it.
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
