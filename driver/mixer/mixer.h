// The pairs' volumes, mutes, gains and routing.
#pragma once

struct FUNCTION_BLOCK;

// Writes the mixer values of an I/O block's pairs under the card key.
void SaveMixerValues(FUNCTION_BLOCK* block);
