// The card's TDM outputs: a channel put on the bus takes its system-wide
// claim and, unless the card is sync-bus master, a route claim of the
// clock for the TDM block's first pair.
#include "clock/clock_internal.h"
#include "clock/tdm_claims.h"
#include "core/registers.h"
#include "tavrinzx8/card_registers.h"

using namespace zx8reg;

namespace {

CHANNEL_PAIR* TdmClockPair(CARD_CONTEXT* c) {
    FUNCTION_BLOCK* b = c->Blocks[BLOCK_TDM];
    if (!b) return nullptr;
    if (b->NumOutputPairs) return b->OutputPairs[0];
    return b->NumInputPairs ? b->InputPairs[0] : nullptr;
}

// The card follows the sync bus no longer when it has no signal there: it
// runs on its internal clock and drives the bus itself.
void BecomeSyncMasterWithoutSignal(CARD_CONTEXT* c) {
    CLOCK_NODE* node = c->ClockNode;
    if (!node || node->SwitchMode == _csmNoAuto || c->NumClockSources <= CLOCK_SYNC_BUS) return;
    if (c->ClockSources[CLOCK_SYNC_BUS]->LockState == 2) return;
    if (node->Current->Index == CLOCK_SYNC_BUS) {
        SwitchClockSource(node, c->ClockSources[CLOCK_INTERNAL], FALSE);
        c->SyncBusMaster = TRUE;
        WriteRegisterBits(c, REG_SYNC_BUS, kSyncMaster, kSyncMaster);
    }
}

}  // namespace

LONG SetTdmOutput(CARD_CONTEXT* c, ULONG channel, BOOLEAN on) {
    if (channel >= kTdmChannels) return TDM_BAD_CHANNEL;
    ClockLock lock(c);
    const ULONG bit = 1u << channel;
    const ULONG mask = RegisterShadow(c, kTdmMask);
    if (on) {
        if (mask & bit) return TDM_OK;
        BOOLEAN owned = FALSE;
        LONG r = TdmClaimCheck(c->CardNumber, c->ProductName, channel, &owned);
        if (r != TDM_OK) return r;
        BecomeSyncMasterWithoutSignal(c);
        // The route claim is taken once, for the first channel on; a failed
        // claim below gives it back so its count returns to where it was.
        BOOLEAN tookClaim = FALSE;
        if (!c->SyncBusMaster && !c->TdmClockClaim) {
            r = ClaimRouteClock(TdmClockPair(c));
            if (r != 1) return r;
            c->TdmClockClaim = TRUE;
            tookClaim = TRUE;
        }
        r = TdmClaim(c->CardNumber, c->ProductName, channel);
        if (r != TDM_OK) {
            if (tookClaim) {
                ReleaseRouteClock(TdmClockPair(c));
                c->TdmClockClaim = FALSE;
            }
            return r;
        }
        WriteRegister(c, kTdmMask, mask | bit);
        return TDM_OK;
    }
    if (!(mask & bit)) return TDM_OK;
    WriteRegister(c, kTdmMask, mask & ~bit);
    if (!((mask & ~bit) & ((1u << kTdmChannels) - 1)) && c->TdmClockClaim) {
        ReleaseRouteClock(TdmClockPair(c));
        c->TdmClockClaim = FALSE;
    }
    return TdmReleaseClaim(c->CardNumber, c->ProductName, channel);
}

ULONG GetTdmOutput(CARD_CONTEXT* c, ULONG channel) { return (RegisterShadow(c, kTdmMask) >> (channel & 31)) & 1; }

void StopTdmOutputs(CARD_CONTEXT* c) {
    for (ULONG ch = 0; ch < kTdmChannels; ++ch) SetTdmOutput(c, ch, FALSE);
}
