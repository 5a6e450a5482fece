// Decibels of the volume nodes and the pairs' volume words.
#include "ports/node_volume.h"

#include <cmath>

#include "core/card_context.h"
#include "mixer/mixer.h"

namespace {

// Side 0 of the gain ranges is the outputs, 1 the inputs.
const LONG* Range(const FUNCTION_BLOCK* block, ULONG side) {
    return block->Caps.GainRange[side == NODE_SIDE_CAPTURE ? 1 : 0];
}

LONG Clamp(const FUNCTION_BLOCK* block, ULONG side, LONG db) {
    LONG lo = 0, hi = 0;
    VolumeLimits(block, side, &lo, &hi);
    return db < lo ? lo : db > hi ? hi : db;
}

}  // namespace

void VolumeLimits(const FUNCTION_BLOCK* block, ULONG side, PLONG minimum, PLONG maximum) {
    const LONG* r = Range(block, side);
    *minimum = r[2] * 65536;
    *maximum = r[0] * 65536;
}

USHORT DbToVolumeWord(const FUNCTION_BLOCK* block, ULONG side, LONG db) {
    if (db == kVolumeSilence) return 0;
    const LONG* r = Range(block, side);
    const double x = Clamp(block, side, db) / 65536.0;
    const double level = std::round(std::exp2((x - r[3] + r[1]) / 6.0));
    return static_cast<USHORT>(level >= double(kUnityVolume) ? kUnityVolume : level);
}

LONG VolumeWordToDb(const FUNCTION_BLOCK* block, ULONG side, USHORT word) {
    if (word == 0) return kVolumeSilence;
    const LONG* r = Range(block, side);
    const double db = 6.0 * std::log2(double(word)) - r[1] + r[3];
    return Clamp(block, side, static_cast<LONG>(std::lround(db * 65536.0)));
}

void SetOutputVolumesDb(CHANNEL_PAIR* pair, LONG db) {
    const USHORT w = DbToVolumeWord(pair->Block, NODE_SIDE_RENDER, db);
    const USHORT words[2] = {w, w};
    SetOutputVolumes(pair, words);
}

void SetOutputVolumeDb(CHANNEL_PAIR* pair, ULONG channel, LONG db) {
    SetOutputVolume(pair, channel & 1, DbToVolumeWord(pair->Block, NODE_SIDE_RENDER, db));
}

void SetInputGainsDb(CHANNEL_PAIR* pair, LONG db) {
    const USHORT w = DbToVolumeWord(pair->Block, NODE_SIDE_CAPTURE, db);
    const USHORT words[2] = {w, w};
    SetInputGains(pair, words);
}

void SetInputGainDb(CHANNEL_PAIR* pair, ULONG channel, LONG db) {
    USHORT words[2] = {pair->Gain[0], pair->Gain[1]};
    words[channel & 1] = DbToVolumeWord(pair->Block, NODE_SIDE_CAPTURE, db);
    SetInputGains(pair, words);
}
