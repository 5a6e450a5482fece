#include "card_probe.h"

#include "core/card_context.h"

long CardStartResult(long cardNumber) {
    CARD_CONTEXT* c = CardContextByNumber(cardNumber);
    return c ? c->StartResult : 0;
}

long CardTimerHold(long cardNumber) {
    CARD_CONTEXT* c = CardContextByNumber(cardNumber);
    return c ? c->TimerHold : -1;
}

bool SetCardPairOpen(long cardNumber, bool open) {
    CARD_CONTEXT* c = CardContextByNumber(cardNumber);
    CHANNEL_PAIR* p = c ? FindPair(c, PAIR_OUTPUT, 0) : nullptr;
    if (!p) return false;
    p->Open = open ? TRUE : FALSE;
    return true;
}
