// The converter and status-light hardware is not built yet: the lights stay
// as the card left them and no MIDI hardware is reported present.
#include "hardware/hardware.h"

void SetStatusLights(CARD_CONTEXT*, STATUS_LIGHTS) {}

BOOLEAN MidiHardwarePresent(CARD_CONTEXT*) { return FALSE; }
