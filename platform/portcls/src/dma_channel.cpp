// The master DMA channel of a wave-cyclic stream: one common buffer of the
// adapter's DMA adapter at a time.
#include <cstring>

#include "internal.h"
#include "objects.h"

namespace pc {
namespace {

// Owns one reference to the DMA adapter and at most one common buffer. The buffer's address,
// logical address and two sizes change together: without a buffer va_ is null and both sizes are
// 0, otherwise used_ is at most allocated_.
class DmaChannel final : public IDmaChannel, public PoolObject<DmaChannel> {
public:
    DmaChannel(PDMA_ADAPTER adapter, ULONG maximum) : adapter_(adapter), maximum_(maximum) {}
    // The buffer goes back through the adapter, so it must be freed before the adapter is
    // released.
    ~DmaChannel() {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (!out) return STATUS_INVALID_PARAMETER;
        *out = (id == IID_IUnknown || id == IID_IDmaChannel) ? static_cast<IDmaChannel*>(this) : nullptr;
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(this); }

    NTSTATUS AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override {
        kernel::require_passive("IDmaChannel::AllocateBuffer");
        // Checked before the old buffer is freed: with a maximum of 65536, a request for 70000 is
        // refused and the present buffer stays. When the allocation itself fails, the old buffer
        // is already gone and the channel has none.
        if (!size || size > maximum_) return STATUS_INVALID_PARAMETER;
        FreeBuffer();
        PHYSICAL_ADDRESS logical{};
        PVOID va = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, size, &logical, FALSE);
        if (!va) return STATUS_INSUFFICIENT_RESOURCES;
        va_ = va;
        logical_ = logical;
        allocated_ = used_ = size;
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override {
        // Makes a repeated call harmless, and lets AllocateBuffer and the destructor call this
        // without checking for a buffer first.
        if (!va_) return;
        kernel::require_passive("IDmaChannel::FreeBuffer");
        // The length must be the one allocated, not used_, which SetBufferSize may have lowered.
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, logical_, va_, FALSE);
        va_ = nullptr;
        logical_ = {};
        allocated_ = used_ = 0;
    }
    ULONG TransferCount() override { return maximum_; }
    ULONG MaximumBufferSize() override { return maximum_; }
    ULONG AllocatedBufferSize() override { return allocated_; }
    ULONG BufferSize() override { return used_; }
    // With 4096 bytes allocated, 1024 gives 1024 and 8192 gives 4096; without a buffer the result
    // is always 0.
    void SetBufferSize(ULONG size) override { used_ = size < allocated_ ? size : allocated_; }
    PVOID SystemAddress() override { return va_; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return logical_; }
    PDMA_ADAPTER GetAdapterObject() override { return adapter_; }
    void CopyTo(PVOID destination, PVOID source, ULONG bytes) override { std::memmove(destination, source, bytes); }
    void CopyFrom(PVOID destination, PVOID source, ULONG bytes) override { std::memmove(destination, source, bytes); }

private:
    PDMA_ADAPTER adapter_;
    ULONG maximum_;
    PVOID va_ = nullptr;
    PHYSICAL_ADDRESS logical_{};
    ULONG allocated_ = 0;
    ULONG used_ = 0;
};

}  // namespace

// On success the caller receives the channel with its one reference; on failure after the first
// check *out is null.
NTSTATUS new_master_dma_channel(PDEVICE_OBJECT device, PDMACHANNEL* out, ULONG maximum, BOOLEAN dma64) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    kernel::require_passive("IPortWaveCyclic::NewMasterDmaChannel");
    PortClassExtension* ext = extension_of(device);
    if (!ext) return STATUS_INVALID_DEVICE_REQUEST;
    if (!maximum) return STATUS_INVALID_PARAMETER;
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    // 32-bit addressing is on in either case; dma64 only adds the wider range.
    d.Dma32BitAddresses = TRUE;
    d.Dma64BitAddresses = dma64;
    d.InterfaceType = PCIBus;
    d.MaximumLength = maximum;
    ULONG map_registers = 0;
    // The adapter comes from the physical device object, because the bus driver supplies it. The
    // call requires map_registers, but the count is not used afterwards.
    PDMA_ADAPTER adapter = IoGetDmaAdapter(ext->pdo, &d, &map_registers);
    if (!adapter) return STATUS_INVALID_DEVICE_REQUEST;
    auto* channel = new DmaChannel(adapter, maximum);
    if (!channel) {
        // The channel takes over the adapter reference only when it is constructed, so without one
        // it is given back here.
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = channel;
    return STATUS_SUCCESS;
}

}  // namespace pc
