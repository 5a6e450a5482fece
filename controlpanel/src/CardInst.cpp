#include "controlpanel/CardInst.h"

#include <algorithm>
#include <atomic>

#include "api/dsm2.h"
#include "controlpanel/dsm2hlp.h"
#include "shared/Tools.h"

namespace {

// Client references of every card object of the process: never 0, never
// reused.
uint32_t NewClientRef() {
    static std::atomic<uint32_t> next{0};
    return ++next;
}

}  // namespace

TCardInst::TCardInst(TCardIfc* par_CardIfc) : fCardIfc(par_CardIfc) {
    lstCtrlIds.reserve(256);
    fRefs.reserve(256);
}

TCardInst::~TCardInst() {
    for (const auto& [control, clients] : lstCtrlIds) dsm2_set_control_client_ref(hDsm2, control, 0);
}

void TCardInst::RegisterControlClientRef(IDsmControlFrame* frCtrl) {
    const DSM2_HANDLE control = frCtrl->hControl();
    auto it = lstCtrlIds.find(control);
    if (it == lstCtrlIds.end()) {
        const uint32_t ref = NewClientRef();
        CheckDsm2(dsm2_set_control_client_ref(hDsm2, control, ref), L"dsm2_set_control_client_ref");
        it = lstCtrlIds.emplace(control, TCtrlClients{ref, {}}).first;
        fRefs.emplace(ref, control);
    }
    it->second.Frames.push_back(frCtrl);
}

void TCardInst::UnRegisterControlClientRef(IDsmControlFrame* frCtrl) {
    auto drop = [frCtrl](std::vector<IDsmControlFrame*>& frames) {
        const auto at = std::find(frames.begin(), frames.end(), frCtrl);
        if (at == frames.end()) return false;
        frames.erase(at);
        return true;
    };
    const auto it = lstCtrlIds.find(frCtrl->hControl());
    if (it != lstCtrlIds.end() && drop(it->second.Frames)) return;
    // A frame whose handle changed since it registered leaves no pointer behind.
    for (auto& [control, clients] : lstCtrlIds)
        if (drop(clients.Frames)) return;
}

void TCardInst::DsmValueChanged(const DSM2_EVINF_VALUE_CHANGE& Ev) {
    const auto ref = fRefs.find(Ev.client_id);
    if (ref == fRefs.end() || ref->second != Ev.id) return;
    const auto it = lstCtrlIds.find(Ev.id);
    if (it == lstCtrlIds.end()) return;
    const TVALUE value = Ev.val;
    // A frame may unregister (and free) itself or another frame from inside
    // its notification: each frame of the round is called only while it is
    // still filed.
    const std::vector<IDsmControlFrame*> round = it->second.Frames;
    for (IDsmControlFrame* frame : round) {
        const auto live = lstCtrlIds.find(Ev.id);
        if (live == lstCtrlIds.end()) return;
        const auto& frames = live->second.Frames;
        if (std::find(frames.begin(), frames.end(), frame) != frames.end()) frame->DsmValueChanged(value);
    }
}

bool TCardInst::GetValue(DSM2_HANDLE CtrlId, TVALUE& V) {
    if (CtrlId == 0) return false;
    return Dsm2Ok(dsm2_get_control_value(hDsm2, CtrlId, &V), L"dsm2_get_control_value");
}

bool TCardInst::SetValue(DSM2_HANDLE CtrlId, const TVALUE& V) {
    if (CtrlId == 0 || bInSetValue) return false;
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(bInSetValue);
    return Dsm2Ok(dsm2_set_control_value(hDsm2, CtrlId, V), L"dsm2_set_control_value");
}

std::wstring DefaultSetupFileName() { return GetWindowsSystemFolder() + L"\\" + L"tavrinzx8" + L"_default.vxi"; }
