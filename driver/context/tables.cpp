#include "context/tables.h"

#include "dma/dma.h"

BLOCK_KIND BLOCK_KIND_TABLE[kNumIoBlocks];

void InitBlockKindTable() {
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        BLOCK_KIND& b = BLOCK_KIND_TABLE[k];
        b = BLOCK_KIND{};
        b.MinRate = 2400;
        b.MaxRate = 212000;
        b.NominalMaxRate = (k == BLOCK_ANALOGUE || k == BLOCK_AES) ? 192000 : 212000;
        b.MinBits = 8;
        b.MaxBits = 32;
        for (auto& range : b.GainRange) {
            range[0] = 10;
            range[1] = 90;
            range[2] = -80;
            range[3] = 0;
        }
        b.BytesPerSample = 4;
        b.ValidBits = 24;
        b.RoutingMarks = ROUTE_MARK_OUTPUT_ROUTABLE | ROUTE_MARK_INPUT_SOURCE;
        b.SilenceFill = SilenceFillPair;
    }
}

bool SameCapabilities(const BLOCK_KIND& a, const BLOCK_KIND& b) {
    if (a.MinRate != b.MinRate || a.MaxRate != b.MaxRate || a.NominalMaxRate != b.NominalMaxRate ||
        a.MinBits != b.MinBits || a.MaxBits != b.MaxBits || a.BytesPerSample != b.BytesPerSample ||
        a.ValidBits != b.ValidBits || a.RoutingMarks != b.RoutingMarks || a.SilenceFill != b.SilenceFill)
        return false;
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < 4; ++i)
            if (a.GainRange[side][i] != b.GainRange[side][i]) return false;
    return true;
}

// Index: name of variant 0 and 1, restrictions, default variant, select,
// measure and lock codes, measure style, external. The AES inputs' codes
// are those of input 1; the card's model shifts them per input.
const CLOCK_SOURCE_TEMPLATE CLOCK_SOURCE_TEMPLATES[kMaxClockSources] = {
    {{u"Internal", u""}, {254, 0}, 0, 1, 1, 0, MEASURE_STYLE_B, FALSE},
    {{u"", u"SyncBus"}, {0, 254}, 1, 2, 2, 0xFF000000, MEASURE_STYLE_A, TRUE},
    {{u"", u"TDM Bus"}, {0, 255}, 1, 0, 2, 0xFF000000, MEASURE_STYLE_B, TRUE},
    {{u"", u"Word/Super-Clock"}, {0, 254}, 1, 0, 3, 0, MEASURE_STYLE_B, TRUE},
    {{u"", u"AES Input 1"}, {0, 254}, 1, 4, 4, 3, MEASURE_STYLE_A, TRUE},
    {{u"", u"AES Input 2"}, {0, 254}, 1, 4, 4, 3, MEASURE_STYLE_A, TRUE},
    {{u"", u"AES Input 3"}, {0, 254}, 1, 4, 4, 3, MEASURE_STYLE_A, TRUE},
    {{u"", u"AES Input 4"}, {0, 254}, 1, 4, 4, 3, MEASURE_STYLE_A, TRUE},
};
