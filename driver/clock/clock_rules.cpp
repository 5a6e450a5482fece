// The clock rules that need no card: mode bits, automatic modes, range
// codes, rate limits, the internal rate word and the measurement's rounding.
#include "clock/clock.h"

ULONG ModeBitsOf(TClockMode mode) {
    switch (mode) {
        case _cm192: return 1;
        case _cm96: return 2;
        case _cm48: return 3;
        default: return 0;
    }
}

TClockMode ModeFromBits(ULONG bits) {
    switch (bits & 3) {
        case 1: return _cm192;
        case 2: return _cm96;
        case 3: return _cm48;
        default: return _cm384;
    }
}

TClockMode AutoClockMode(TClockMode setting, ULONG rate) {
    if (setting != _cm192max && setting != _cm96max && setting != _cm384max) return _cmNA;
    if (rate < 2400) return _cmNA;
    if (rate <= 74000) return _cm48;
    if (rate <= 152000 || setting == _cm96max) return _cm96;
    if (setting == _cm192max) return _cm192;
    return rate <= 212000 ? _cm192 : _cm384;
}

namespace {

// Lowest rate, then the upper bounds of codes 4, 3, 2 and 1; above the last
// bound code 0.
struct RangeRow {
    ULONG Lowest;
    ULONG Bound[4];
};

// One register window: bounds inclusive, rows by mode bits 0..3.
constexpr RangeRow kOneWindow[4] = {
    {19200, {40800, 82000, 164000, 212000}},
    {9600, {20400, 40800, 82000, 164000}},
    {4800, {10200, 20400, 41000, 82000}},
    {2400, {5100, 10200, 20500, 41000}},
};
// Two register windows: bounds exclusive; mode bits 0 are not allowed.
constexpr RangeRow kTwoWindows[4] = {
    {0, {0, 0, 0, 0}},
    {2800, {14650, 29300, 58625, 117025}},
    {1400, {7300, 14650, 29300, 58625}},
    {700, {3625, 7300, 14650, 29300}},
};

}  // namespace

BOOLEAN RateRangeCode(ULONG modeBits, ULONG rate, ULONG windows, PULONG code) {
    modeBits &= 3;
    const bool two = windows == 2;
    const RangeRow& row = two ? kTwoWindows[modeBits] : kOneWindow[modeBits];
    if (row.Lowest == 0 || rate < row.Lowest) return FALSE;
    for (ULONG i = 0; i < 4; ++i)
        if (two ? rate < row.Bound[i] : rate <= row.Bound[i]) {
            *code = 4 - i;
            return TRUE;
        }
    *code = 0;
    return TRUE;
}

BOOLEAN ClockRateLimits(TClockMode setting, CLOCK_LIMIT_KIND kind, PULONG min, PULONG max) {
    // Internal, sources 1..3, AES receivers' maximum (their minimum is 22050).
    struct Row {
        ULONG InternalMin, InternalMax, ExternalMin, ExternalMax, AesMax;
    };
    Row row;
    switch (setting) {
        case _cm192:
        case _cm192max: row = {9600, 212000, 9600, 212000, 212000}; break;
        case _cm96:
        case _cm96max: row = {4800, 164000, 5000, 164000, 164000}; break;
        case _cm48: row = {2400, 82000, 5000, 82000, 82000}; break;
        case _cm384:
        case _cm384max: row = {19200, 424000, 19200, 424000, 0}; break;
        default: return FALSE;
    }
    switch (kind) {
        case LIMITS_INTERNAL: *min = row.InternalMin, *max = row.InternalMax; return TRUE;
        case LIMITS_EXTERNAL: *min = row.ExternalMin, *max = row.ExternalMax; return TRUE;
        case LIMITS_AES:
            if (!row.AesMax) return FALSE;
            *min = 22050, *max = row.AesMax;
            return TRUE;
    }
    return FALSE;
}

void NarrowRateLimits(ULONG restrictedMin, ULONG restrictedMax, PULONG min, PULONG max) {
    if (restrictedMin > *min && restrictedMin <= *max) *min = restrictedMin;
    if (restrictedMax < *max && restrictedMax >= *min) *max = restrictedMax;
}

ULONG InternalRateWord(ULONG rate) {
    const ULONGLONG scaled = (static_cast<ULONGLONG>(rate) << 32) + 2'500'000;
    return static_cast<ULONG>(scaled / 5'000'000);
}

ULONG RoundMeasuredRate(ULONG m) {
    const ULONGLONG step = m >= 200001 ? 1000 : m >= 120001 ? 100 : m < 100001 ? 25 : 50;
    return static_cast<ULONG>(step * ((static_cast<ULONGLONG>(m) * 1000 / step + 500) / 1000));
}
