// The channel-pair requests of the request channel.
#include "coreif/coreif_pair.h"

#include <cstring>

#include "coreif/coreif_request_view.h"

#include "core/card_context.h"
#include "mixer/mixer.h"
#include "pair/pair.h"
#include "ports/wave_miniport.h"

namespace {

using PAIR_REQUEST = COREIF_REQUEST_VIEW;

#pragma pack(push, 1)
struct PAIR_STATE_REPLY {
    COREIF_PAIR_ARGS Pair;  // Reserved: the owner state
    uint32_t Open;
    uint32_t Running;
    uint32_t Paused;
    uint64_t Position;
    uint32_t ClockSource;
};
struct PAIR_ROUTE_ARGS {
    int32_t Pair;
    PAIR_ROUTE Route[2];
};
#pragma pack(pop)
static_assert(sizeof(PAIR_STATE_REPLY) == 40);
static_assert(offsetof(PAIR_STATE_REPLY, Position) == 28);
static_assert(sizeof(PAIR_ROUTE_ARGS) == 20);

CHANNEL_PAIR* PairOf(CARD_CONTEXT* c, const COREIF_PAIR_ARGS& a) {
    if (a.Block < 0 || ULONG(a.Block) >= kNumIoBlocks || a.Pair < 0 || !c->Blocks[a.Block]) return nullptr;
    FUNCTION_BLOCK* b = c->Blocks[a.Block];
    if (a.Direction == PAIR_INPUT) return ULONG(a.Pair) < b->NumInputPairs ? b->InputPairs[a.Pair] : nullptr;
    if (a.Direction == PAIR_OUTPUT) return ULONG(a.Pair) < b->NumOutputPairs ? b->OutputPairs[a.Pair] : nullptr;
    return nullptr;
}

CHANNEL_PAIR* OutputPairOf(CARD_CONTEXT* c, int32_t pair) {
    return pair < 0 ? nullptr : FindOutputPair(c, static_cast<ULONG>(pair));
}

void PairCheck(const PAIR_REQUEST& r) {
    COREIF_PAIR_ARGS a;
    if (!r.ArgsAre(&a) || r.Room < sizeof a || !PairOf(r.Card, a)) return;
    a.Reserved = 0;
    r.Answer(a);
}

void PairState(const PAIR_REQUEST& r) {
    PAIR_STATE_REPLY s{};
    if (r.ArgLen < sizeof s || r.Room < sizeof s) return;
    std::memcpy(&s.Pair, r.Args, sizeof s.Pair);
    const CHANNEL_PAIR* p = PairOf(r.Card, s.Pair);
    if (!p) return;
    s.Pair.Reserved = static_cast<int32_t>(PairOwnerState(p));
    s.Open = p->Open;
    s.Running = p->Running;
    s.Paused = p->Paused;
    s.Position = p->FrameCount;
    const CLOCK_NODE* node = r.Card->ClockNode;
    s.ClockSource = node && node->Current ? node->Current->Index : kNoClockSource;
    r.Answer(s);
}

void GetPairRoute(const PAIR_REQUEST& r) {
    PAIR_ROUTE_ARGS a;
    if (!r.ArgsAre(&a) || r.Room < sizeof a) return;
    const CHANNEL_PAIR* p = OutputPairOf(r.Card, a.Pair);
    if (!p) return;
    a.Route[0] = p->Route[0];
    a.Route[1] = p->Route[1];
    r.Answer(a);
}

void SetPairRoute(const PAIR_REQUEST& r) {
    PAIR_ROUTE_ARGS a;
    if (!r.ArgsAre(&a)) return;
    CHANNEL_PAIR* p = OutputPairOf(r.Card, a.Pair);
    if (!p) return;
    r.Reply->Result = SetRoute(p, a.Route);
}

void GetOutputRoute(const PAIR_REQUEST& r) {
    COREIF_ROUTE a;
    if (!r.ArgsAre(&a) || r.Room < sizeof a || a.OutChn < 0) return;
    const CHANNEL_PAIR* p = OutputPairOf(r.Card, a.OutChn >> 1);
    if (!p) return;
    a.Mode = p->Route[a.OutChn & 1].Mode;
    a.InpChn = p->Route[a.OutChn & 1].Input;
    r.Answer(a);
}

void SetOutputRoute(const PAIR_REQUEST& r) {
    COREIF_ROUTE a;
    if (!r.ArgsAre(&a) || a.OutChn < 0) return;
    CHANNEL_PAIR* p = OutputPairOf(r.Card, a.OutChn >> 1);
    if (!p) return;
    PAIR_ROUTE route[2] = {p->Route[0], p->Route[1]};
    route[a.OutChn & 1] = PAIR_ROUTE{a.Mode, a.InpChn};
    r.Reply->Result = SetRoute(p, route);
}

void GetOutputVolume(const PAIR_REQUEST& r) {
    COREIF_VOLUME a;
    if (!r.ArgsAre(&a) || r.Room < sizeof a || a.OutChn < 0) return;
    const CHANNEL_PAIR* p = OutputPairOf(r.Card, a.OutChn >> 1);
    if (!p) return;
    a.Volume = p->Volume[a.OutChn & 1];
    r.Answer(a);
}

void SetOutputVolumeRequest(const PAIR_REQUEST& r) {
    COREIF_VOLUME a;
    if (!r.ArgsAre(&a) || a.OutChn < 0) return;
    CHANNEL_PAIR* p = OutputPairOf(r.Card, a.OutChn >> 1);
    if (!p) return;
    const USHORT before = p->Volume[a.OutChn & 1];
    SetOutputVolume(p, ULONG(a.OutChn & 1), a.Volume < 0 ? 0 : ULONG(a.Volume));
    if (p->Volume[a.OutChn & 1] != before) SignalPairControlChange(p, WAVE_NODE_VOLUME);
    r.Reply->Result = COREIF_RES_OK;
}

}  // namespace

bool CoreIfPairRequest(CARD_CONTEXT* context, BOOLEAN get, LONG id, const UCHAR* args, ULONG argLen,
                       COREIF_REPLY* reply, ULONG room) {
    const PAIR_REQUEST r{context, args, argLen, reply, room};
    if (get) {
        switch (id) {
            case COREIF_REQ_OUTPUT_ROUTE: GetOutputRoute(r); return true;
            case COREIF_REQ_OUTPUT_VOLUME: GetOutputVolume(r); return true;
            default: return false;
        }
    }
    switch (id) {
        case COREIF_REQ_PAIR_CHECK: PairCheck(r); return true;
        case COREIF_REQ_PAIR_STATE: PairState(r); return true;
        case COREIF_REQ_PAIR_ROUTE_GET: GetPairRoute(r); return true;
        case COREIF_REQ_PAIR_ROUTE_SET: SetPairRoute(r); return true;
        case COREIF_REQ_OUTPUT_ROUTE: SetOutputRoute(r); return true;
        case COREIF_REQ_OUTPUT_VOLUME: SetOutputVolumeRequest(r); return true;
        default: return false;
    }
}
