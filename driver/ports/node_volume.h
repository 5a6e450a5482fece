// The volume and mute nodes of the wave subdevices over the pairs'
// mixer values: decibels as 16.16 fixed point, -2^31 for silence.
//
// A block kind's gain range per side is {largest, span, smallest, unity}
// in dB; its volume words are linear, 0x8000 at unity: word(x dB) =
// 2^((x - unity + span) / 6), at most 0x8000, and back.
#pragma once

#include <wdm.h>

struct CHANNEL_PAIR;
struct FUNCTION_BLOCK;

constexpr LONG kVolumeSilence = LONG(0x80000000);  // minus infinity
constexpr ULONG kVolumeStepping = 0x2000;           // 1/8 dB

enum : ULONG { NODE_SIDE_RENDER = 0, NODE_SIDE_CAPTURE = 1 };

// The side's limits in 16.16 dB.
void VolumeLimits(const FUNCTION_BLOCK* block, ULONG side, PLONG minimum, PLONG maximum);
// 16.16 dB (clamped to the side's range; silence gives 0) to a volume word.
USHORT DbToVolumeWord(const FUNCTION_BLOCK* block, ULONG side, LONG db);
// A volume word to 16.16 dB (0 gives silence; others clamped to the range).
LONG VolumeWordToDb(const FUNCTION_BLOCK* block, ULONG side, USHORT word);

// The pairs' setters in decibels.
void SetOutputVolumesDb(CHANNEL_PAIR* pair, LONG db);
void SetOutputVolumeDb(CHANNEL_PAIR* pair, ULONG channel, LONG db);
void SetInputGainsDb(CHANNEL_PAIR* pair, LONG db);
void SetInputGainDb(CHANNEL_PAIR* pair, ULONG channel, LONG db);
