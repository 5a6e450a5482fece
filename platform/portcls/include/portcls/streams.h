// Streams of the wave-cyclic and MIDI miniports, the DMA channel of a
// wave-cyclic stream and the port class's service group.
//
// A client opens a pin: the port asks the miniport's DataRangeIntersection
// (through KSPROPERTY_PIN_DATAINTERSECTION) and, on IRP_MJ_CREATE of the
// pin with its format, the miniport's NewStream. A wave-cyclic miniport
// makes its stream there:
//
//   PDMACHANNEL dma;
//   port->NewMasterDmaChannel(&dma, nullptr, nullptr, maxBytes, FALSE, TRUE, Width32Bits, MaximumDmaSpeed);
//   dma->AllocateBuffer(bytes, nullptr);        // the cyclic buffer: SystemAddress, PhysicalAddress
//   PSERVICEGROUP group;
//   PcNewServiceGroup(&group, nullptr);
//   *Stream = stream; *DmaChannel = dma; *ServiceGroup = group;   // each with a reference for the port
//
// The port then drives the stream: SetState along STOP, ACQUIRE, PAUSE,
// RUN (and back, one step at a time), SetFormat for a new format,
// SetNotificationFreq once before the first RUN. Render packets are
// copied into the cyclic buffer ahead of GetPosition with the channel's
// CopyTo (Silence fills what no packet covered), capture packets are
// copied out behind it with CopyFrom. The miniport calls the port's
// Notify(group) when the position moved (from its DPC); the port is a
// member of the group and serves its packets and position events then.
// Positions are bytes into the cyclic buffer; NormalizePhysicalPosition
// turns bytes into 100-ns units.
//
// A MIDI miniport's NewStream hands back a service group for a capture
// stream (or nullptr); the port is a member of it and reads with Read
// whenever it is served, and also polls Read and Write from its own timer
// while the pin runs. Write takes what the hardware accepts and reports
// the count; the port offers the rest again later.
//
// The port releases the stream, the channel and the group when the pin
// closes: the stream first (after SetState(KSSTATE_STOP) if it was not
// stopped), so a miniport may free the channel's buffer in its destructor.
#pragma once

#include "kernel/dma.h"
#include "portcls/ks.h"
#include "portcls/resource_list.h"
#include "portcls/unknown.h"

// ---------------------------------------------------------------- DMA channel
// A bus-master channel over the adapter's DMA adapter, with one common
// buffer at a time. Calls at PASSIVE_LEVEL, except SystemAddress,
// PhysicalAddress, the sizes and the copies.
struct IDmaChannel : public IUnknown {
    // A common buffer of BufferSize bytes (BufferSize becomes the size in
    // use); a buffer held before is freed first. PhysicalAddressConstraint
    // is ignored (the adapter's addressing decides). STATUS_INVALID_PARAMETER
    // for 0 bytes or more than MaximumBufferSize, STATUS_INSUFFICIENT_RESOURCES
    // without memory.
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    // Bytes of one transfer the channel can make: MaximumBufferSize.
    virtual ULONG TransferCount() = 0;
    // The channel's maximum length.
    virtual ULONG MaximumBufferSize() = 0;
    // The bytes allocated (0 without a buffer).
    virtual ULONG AllocatedBufferSize() = 0;
    // The bytes in use, at most AllocatedBufferSize.
    virtual ULONG BufferSize() = 0;
    // Sets the bytes in use; a size above AllocatedBufferSize is cut to it.
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    // The buffer as the kernel reaches it, or nullptr.
    virtual PVOID SystemAddress() = 0;
    // The buffer's device-side (logical) address, 0 without a buffer.
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PDMA_ADAPTER GetAdapterObject() = 0;
    // Copies into (CopyTo: Destination in the buffer) or out of (CopyFrom:
    // Source in the buffer) the common buffer.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
using PDMACHANNEL = IDmaChannel*;

// ---------------------------------------------------------------- wave-cyclic stream
struct IMiniportWaveCyclicStream : public IUnknown {
    // Interval: the port's notification interval in ms; *FrameSize: the
    // bytes between two notifications. Returns the interval in force.
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) = 0;
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // Bytes into the cyclic buffer (below its BufferSize).
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    // Bytes in, 100-ns units out.
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

// ---------------------------------------------------------------- MIDI stream
struct IMiniportMidiStream : public IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // Up to BufferLength bytes of the input; *BytesRead may be 0.
    virtual NTSTATUS Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) = 0;
    // *BytesWritten: the bytes taken, at most BytesToWrite.
    virtual NTSTATUS Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) = 0;
};
using PMINIPORTMIDISTREAM = IMiniportMidiStream*;

// ---------------------------------------------------------------- identifiers
inline constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IMiniportWaveCyclicStream = {0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportMidiStream = {0xB4C90A42, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
