// The clock sources and their settings are not built yet: the clock fields
// of a block are kept in the card's settings (and saved) but reach no
// register, claims are refused and the start's clock step writes nothing.
#include "clock/clock.h"

void ApplyClockSettings(CARD_CONTEXT*, const TCardConfig*) {}
ULONG EffectiveRate(const CLOCK_SOURCE*) { return 0; }
void SelectClockSource(CLOCK_NODE*, CLOCK_SOURCE*) {}
BOOLEAN SetClockMode(CARD_CONTEXT*, TClockMode, ULONG) { return FALSE; }
LONG SetSourceRate(CLOCK_SOURCE*, ULONG) { return -62; }
void StartCardClock(CARD_CONTEXT*) {}
void RestoreClockHardware(CARD_CONTEXT*) {}
LONG ClaimClock(CLOCK_NODE*, CHANNEL_PAIR*, PULONG) { return -62; }
void ReleaseClock(CLOCK_NODE*, CHANNEL_PAIR*) {}
LONG ClaimRouteClock(CHANNEL_PAIR*) { return -62; }
void ReleaseRouteClock(CHANNEL_PAIR*) {}
void ClockMeasureJob(CARD_CONTEXT*) {}
void UpdateMeasuredRate(CLOCK_SOURCE*, ULONG) {}
LONG SetTdmOutput(CARD_CONTEXT*, ULONG, BOOLEAN) { return -62; }
ULONG GetTdmOutput(CARD_CONTEXT*, ULONG) { return 0; }
void StopTdmOutputs(CARD_CONTEXT*) {}
