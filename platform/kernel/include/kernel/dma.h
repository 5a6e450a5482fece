// DMA adapters of bus-master devices: IoGetDmaAdapter for a device's
// physical device object, common buffers with their device-side (logical)
// addresses, PutDmaAdapter. Windows names and signatures.
//
//   DEVICE_DESCRIPTION d{};
//   d.Version = DEVICE_DESCRIPTION_VERSION2;
//   d.Master = TRUE;
//   d.ScatterGather = TRUE;
//   d.Dma32BitAddresses = TRUE;          // or Dma64BitAddresses
//   d.InterfaceType = PCIBus;
//   d.MaximumLength = 0x100000;
//   ULONG mapRegisters = 0;
//   PDMA_ADAPTER a = IoGetDmaAdapter(pdo, &d, &mapRegisters);
//   PHYSICAL_ADDRESS logical;
//   PVOID va = a->DmaOperations->AllocateCommonBuffer(a, 8192, &logical, FALSE);
//   ... the device reads and writes the buffer at logical ...
//   a->DmaOperations->FreeCommonBuffer(a, 8192, logical, va, FALSE);
//   a->DmaOperations->PutDmaAdapter(a);
//
// The machine has no system DMA controller and no IOMMU: an adapter is
// given to bus masters on the PCI bus only (the physical device object
// must be one of the bus's), and a common buffer's logical address is its
// physical address in the machine's physical memory, where a device on the
// bus reaches it (simcard::Card::dma_read / dma_write). Common buffers are
// whole pages, not zeroed (filled with 0xA5, like pool), below 4 GB without
// Dma64BitAddresses, and may be mapped into processes like contiguous
// memory. The operations provided are the common-buffer ones; transfers
// through map registers and scatter/gather lists are not.
//
// Rules (bug check DRIVER_VERIFIER_DMA_VIOLATION, as the verifier checks
// them): every call at PASSIVE_LEVEL; FreeCommonBuffer only of a buffer of
// that adapter with its length and logical address; PutDmaAdapter only
// once, and only when its common buffers are freed. An adapter still held
// at shutdown is listed in the leak report.
#pragma once

#include "kernel/io.h"
#include "kernel/mm.h"
#include "kernel/pnp.h"

constexpr ULONG DRIVER_VERIFIER_DMA_VIOLATION = 0x000000E6;

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

enum DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth };
enum DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER DmaAdapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                          BOOLEAN CacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                     PVOID VirtualAddress, BOOLEAN CacheEnabled);
using PGET_DMA_ALIGNMENT = ULONG (*)(PDMA_ADAPTER DmaAdapter);

struct DMA_OPERATIONS {
    ULONG Size;  // bytes of this record
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

// The adapter for the device, or nullptr: no PCI device, no description or
// map-register count, a version above 2, a device that is not a bus master,
// a bus other than PCIBus. *NumberOfMapRegisters: what one transfer of
// MaximumLength bytes would take.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);
