// The card's serial buses and converter chips, its status lights and the
// MIDI hardware-present bit.
#pragma once

#include "base/types.h"

struct CARD_CONTEXT;

enum STATUS_LIGHTS { LIGHTS_STARTING = 0, LIGHTS_RUNNING = 1 };

void SetStatusLights(CARD_CONTEXT* context, STATUS_LIGHTS lights);
// The MIDI hardware-present bit as the hardware start read it.
BOOLEAN MidiHardwarePresent(CARD_CONTEXT* context);
