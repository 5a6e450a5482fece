// Executive services: pool with tags, time conversions, timer resolution.
//
// Pool:
//   auto* p = static_cast<CARD_CONTEXT*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CARD_CONTEXT),
//                                                        kernel::pool_tag("UNI1")));
//   ExFreePoolWithTag(p, kernel::pool_tag("UNI1"));
// Tags are four characters in memory order (the Windows 'UNI1' literal
// reversed); kernel::pool_tag builds them. ExAllocatePool2 zeroes unless
// POOL_FLAG_UNINITIALIZED; ExAllocatePoolWithTag leaves the memory filled
// with 0xA5 (never zero, so that code relying on zeroed pool shows up).
// Blocks are 16-byte aligned, 64 for the cache-aligned types, page-aligned
// from 4096 bytes.
//
// Rules (BAD_POOL_CALLER bug checks, first parameter as on Windows):
//   0x08 allocating paged pool above APC_LEVEL or non-paged above DISPATCH_LEVEL
//   0x09 freeing at such a level
//   0x0A freeing with a tag other than the allocation's
//   0x07 freeing an address that is not a live allocation (twice, or never allocated)
//   0x9B ExAllocatePool2 with tag 0
//
// Tests (namespace kernel::pool): per-tag live counts and bytes, the leak
// report, and injected failures (the Nth allocation from now, or every
// allocation of a tag, returns nullptr, or raises with
// POOL_FLAG_RAISE_ON_FAILURE).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/types.h"
#include "kernel/ke.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
};

using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_USE_QUOTA = 0x0000000000000001ULL;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x0000000000000002ULL;
constexpr POOL_FLAGS POOL_FLAG_SESSION = 0x0000000000000004ULL;
constexpr POOL_FLAGS POOL_FLAG_CACHE_ALIGNED = 0x0000000000000008ULL;
constexpr POOL_FLAGS POOL_FLAG_RAISE_ON_FAILURE = 0x0000000000000020ULL;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0000000000000040ULL;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED_EXECUTE = 0x0000000000000080ULL;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x0000000000000100ULL;

namespace kernel {
// "PDRV" -> the tag whose bytes in memory are 'P' 'D' 'R' 'V'.
constexpr ULONG pool_tag(const char (&s)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(s[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(s[3])) << 24;
}
}  // namespace kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Zeroed unless POOL_FLAG_UNINITIALIZED; nullptr for flags naming no pool
// or two (or raises STATUS_INSUFFICIENT_RESOURCES with POOL_FLAG_RAISE_ON_FAILURE).
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// Tag "None".
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Local time = system time + the machine's UTC offset.
void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
// Records the requested resolution (100 ns units, 0.5 ms .. 15.625 ms) and
// returns the resolution in force. Timers here always expire at their due
// time, so the value changes nothing else.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
