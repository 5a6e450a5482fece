// The clock sources and their settings are not built yet: the clock fields
// of a block are kept in the card's settings (and saved) but reach no
// register.
#include "clock/clock.h"

void ApplyClockSettings(CARD_CONTEXT*, const TCardConfig*) {}
