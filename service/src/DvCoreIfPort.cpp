#include "service/DvCoreIfPort.h"

#include <atomic>

namespace {

constexpr const wchar_t* kNames[] = {L"dcifev_none",          L"dcifev_pnp_AddHw",        L"dcifev_pnp_RemoveHw",
                                     L"dcifev_clk_RateChg",   L"dcifev_clk_ModeChg",      L"dcifev_chn_RouteChg",
                                     L"dcifev_chn_VolumeChg", L"dcifev_pnp_HwAvailable", L"dcifev_pnp_HwUnAvailable"};

// No core-interface library in this build: it is never available.
class AbsentCoreIf : public IDvCoreIf {
public:
    int dcif_Init(DWORD*) override { return DCIF_ERR_NOT_AVAILABLE; }
    int dcif_RegisterCallback(dcif_EventCallback, void*, DWORD) override { return DCIF_ERR_NOT_AVAILABLE; }
    int dcif_UnregisterCallback(dcif_EventCallback, void*) override { return DCIF_ERR_NOT_AVAILABLE; }
    int dcif_Done() override { return DCIF_ERR_NOT_AVAILABLE; }
    std::wstring ResultText(int Result) override {
        return Result == DCIF_OK ? L"DCIF_OK" : Result == DCIF_ERR_NOT_AVAILABLE ? L"DCIF_ERR_NOT_AVAILABLE"
                                                                                   : std::to_wstring(Result);
    }
};

AbsentCoreIf g_absent;
std::atomic<IDvCoreIf*> g_port{&g_absent};

}  // namespace

const wchar_t* DcifEventName(DWORD Event) { return Event <= 8 ? kNames[Event] : L""; }

IDvCoreIf& svcCoreIf() { return *g_port.load(); }
void svcSetCoreIf(IDvCoreIf* CoreIf) { g_port.store(CoreIf ? CoreIf : &g_absent); }
