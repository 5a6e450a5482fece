// Device memory: mapping a bus's memory ranges (a card's BARs) into system
// space and the register access routines. Windows names and signatures.
//
//   PHYSICAL_ADDRESS pa = translated->u.Memory.Start;
//   auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, length, MmNonCached));
//   WRITE_REGISTER_ULONG(const_cast<PULONG>(&regs[4]), 16);   // the device sees the write
//   ULONG status = READ_REGISTER_ULONG(const_cast<PULONG>(&regs[0]));
//   MmUnmapIoSpace(const_cast<ULONG*>(regs), length);
//
// A bus registers each memory range it decodes as an IoSpace: its physical
// range, the memory that backs it (what a plain load through the mapping
// reads) and the device's access handler. MmMapIoSpace gives the backing
// memory's address for a range inside one registered space (nullptr
// otherwise); READ_REGISTER_* and WRITE_REGISTER_* on such an address go
// to the device, so that it sees every access; on other addresses they are
// plain loads and stores. A mapping keeps its space alive: a device pulled
// from the bus while mapped answers reads with all ones and drops writes.
// MmUnmapIoSpace of an address and length that is not a live mapping is a
// bug check; mappings still live at shutdown are listed (kernel::hal::mappings).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/mm.h"

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
