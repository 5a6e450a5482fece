// Driver-wide tables the card context is built from: the block kinds and
// the clock source templates.
#pragma once

#include "core/card_context.h"

// Filled at driver entry.
extern BLOCK_KIND BLOCK_KIND_TABLE[kNumIoBlocks];

// Fills BLOCK_KIND_TABLE.
void InitBlockKindTable();
// Two kinds are alike when every capability matches.
bool SameCapabilities(const BLOCK_KIND& a, const BLOCK_KIND& b);

extern const CLOCK_SOURCE_TEMPLATE CLOCK_SOURCE_TEMPLATES[kMaxClockSources];
