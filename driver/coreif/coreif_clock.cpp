#include "coreif/coreif_clock.h"

#include <cstring>

#include "clock/clock.h"
#include "core/card_context.h"
#include "kservice/pooltags.h"
#include <wdm.h>

namespace {

void ClockStates(CARD_CONTEXT* c, COREIF_REPLY* reply, ULONG room) {
    if (room < sizeof(TClkSrcStates)) return;
    auto* states = static_cast<TClkSrcStates*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TClkSrcStates), TAG_UNI));
    if (!states) return;
    GetClockStates(c, states);
    std::memcpy(reply->Data, states, sizeof *states);
    ExFreePoolWithTag(states, TAG_UNI);
    reply->Length = sizeof(TClkSrcStates);
    reply->Result = COREIF_RES_OK;
}

void TdmState(CARD_CONTEXT* c, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    COREIF_TDM_ARGS a;
    if (argLen < sizeof a || room < sizeof a) return;
    std::memcpy(&a, args, sizeof a);
    a.On = GetTdmOutput(c, a.TdmChn);
    std::memcpy(reply->Data, &a, sizeof a);
    reply->Length = sizeof a;
    reply->Result = COREIF_RES_OK;
}

void TdmSet(CARD_CONTEXT* c, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply) {
    COREIF_TDM_ARGS a;
    if (argLen < sizeof a) return;
    std::memcpy(&a, args, sizeof a);
    reply->Result = SetTdmOutput(c, a.TdmChn, a.On != 0);
}

}  // namespace

bool CoreIfClockRequest(CARD_CONTEXT* c, LONG id, const UCHAR* args, ULONG argLen, COREIF_REPLY* reply, ULONG room) {
    switch (id) {
        case COREIF_REQ_CLOCK_STATES: ClockStates(c, reply, room); return true;
        case COREIF_REQ_TDM_STATE: TdmState(c, args, argLen, reply, room); return true;
        case COREIF_REQ_TDM_SET: TdmSet(c, args, argLen, reply); return true;
        default: return false;
    }
}
