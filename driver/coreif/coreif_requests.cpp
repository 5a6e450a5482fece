// The request channel and the settings block's SET.
#include "coreif/coreif_requests.h"

#include "config/card_settings.h"
#include "context/context_build.h"
#include "ports/card_ports.h"

namespace {

constexpr LONG kResultRefused = -10;

}  // namespace

LONG SetCardSettings(CARD_CONTEXT* c, const TCardConfig* block) {
    if (c->Complete && CheckMultichannelGroup(c, block) == MULTICHANNEL_UNLIKE) return kResultRefused;
    const SETTINGS_CHANGE change = CardSettingsChange(c, block);
    const bool rebuild = c->Complete && change.Any();
    if (rebuild) {
        if (change.Format)
            DisableWaveSubdevices(c);
        else if (change.Range)
            MultichannelRangeChanged(c);
        BuildMultichannelBlock(c, block);
    }
    SetCardConfig(c, block);
    if (rebuild) {
        AssignWaveDevices(c);
        EnableWaveSubdevices(c);
    }
    return 1;
}
