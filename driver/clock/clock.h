// The card's clock sources, clock modes and rates.
#pragma once

#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;

// Applies the clock settings of a block: sources, node, rates, word clock.
void ApplyClockSettings(CARD_CONTEXT* context, const TCardConfig* block);
