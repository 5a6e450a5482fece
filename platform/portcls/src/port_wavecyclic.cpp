// The wave-cyclic port.
#include "objects.h"
#include "port.h"

namespace pc {
namespace {

// Binds the shared port code to the wave-cyclic interfaces: PortOf supplies the interface lookup
// and Init, which comes back here through init_miniport. Service requests go straight to the group
// the miniport names, and DMA channels are made for the port's adapter device.
class WaveCyclicPort final : public PortOf<IPortWaveCyclic, IID_IPortWaveCyclic, IMiniportWaveCyclic,
                                           IID_IMiniportWaveCyclic> {
public:
    void Notify(PSERVICEGROUP group) override {
        // No group is kept by this port, so a null one has nothing to fall back on, unlike in the
        // MIDI port.
        if (group) group->RequestService();
    }
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN, PRESOURCELIST, ULONG maximum, BOOLEAN,
                                 BOOLEAN dma64, DMA_WIDTH, DMA_SPEED) override {
        if (channel) *channel = nullptr;
        if (!device()) return STATUS_INVALID_DEVICE_REQUEST;
        return new_master_dma_channel(device(), channel, maximum, dma64);
    }

protected:
    NTSTATUS init_miniport(IMiniport* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        return miniport_of(miniport)->Init(adapter, resources, this);
    }
};

}  // namespace

PPORT new_wave_cyclic_port() { return new WaveCyclicPort; }

}  // namespace pc
