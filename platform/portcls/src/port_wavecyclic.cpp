// The wave-cyclic port.
#include "port.h"

namespace pc {
namespace {

class WaveCyclicPort final : public PortOf<IPortWaveCyclic, IID_IPortWaveCyclic, IMiniportWaveCyclic,
                                           IID_IMiniportWaveCyclic> {
public:
    void Notify(PSERVICEGROUP group) override {
        if (group) group->RequestService();
    }

protected:
    NTSTATUS init_miniport(IMiniport* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        return miniport_of(miniport)->Init(adapter, resources, this);
    }
};

}  // namespace

PPORT new_wave_cyclic_port() { return new WaveCyclicPort; }

}  // namespace pc
