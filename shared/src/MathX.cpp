/*
 * Converts between levels and decibels and between control positions and table values, raising
 * exceptions for results that do not fit an int.
 */
#include "shared/MathX.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/Exception.h"
#include "shared/GlobDefs.h"

namespace {

int to_int(int64_t v) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw EInvalidOp(L"Invalid floating point operation");
    return static_cast<int>(v);
}

void check_steps(int Steps) {
    if (Steps == 0) throw EDivByZero(L"Division by zero");
}

}  // namespace

double LevelTodB(int Level) {
    if (Level <= 0) return -Infinity();
    // Level 65536 gives 6 dB and 32768 gives 0 dB.
    return 6.0 * std::log2(Level / 65536.0) + 6.0;
}

int dBToLevel(double dB) {
    const int v = to_int(Round(std::exp2((dB + 90.0) / 6.0)));
    // 6 dB computes to 65536, one above the 16-bit range, and is lowered.
    return v == 65536 ? 65535 : v;
}

// Table holds Count + 1 points. With points (0, 0) and (10, 5) and Steps 4, P = 6 gives num 6 and
// den 40, hence 0.75.
double PositionToValue(const TScalePoint* Table, int Count, int P, int Steps) {
    check_steps(Steps);
    const int c = P / Steps;  // toward zero
    int i = 0;
    while (i < Count && c >= Table[i + 1].Pos) ++i;
    if (i == Count) return Table[Count].Value;
    const double x = Table[i].Value;
    const double num = static_cast<double>(P % Steps) + static_cast<double>(Steps) * (int64_t{c} - Table[i].Pos);
    const double den = static_cast<double>(Steps) * (int64_t{Table[i + 1].Pos} - Table[i].Pos);
    return x + num * (Table[i + 1].Value - x) / den;
}

int ValueToPosition(const TScalePoint* Table, int Count, int Steps, double V) {
    check_steps(Steps);
    // The points are packed: copy values out, never bind references to them.
    const double lo = Table[0].Value, hi = Table[Count].Value;
    // Values must ascend through the table, as both the clamp and the search rely on it.
    V = std::clamp(V, lo, hi);
    int i = 0;
    while (i < Count && Table[i + 1].Value <= V) ++i;
    const double e = Table[i].Value;
    double f = 0;
    // At the last point V equals e, so Table[i + 1] is not read past the end.
    if (V != e) {
        const double per_step = (Table[i + 1].Value - e) /
                                (static_cast<double>(Steps) * (int64_t{Table[i + 1].Pos} - Table[i].Pos));
        f = static_cast<double>(Round((V - e) / per_step));
    }
    return to_int(Round(f + static_cast<double>(Steps) * Table[i].Pos));
}

int32_t MakeKey(int8_t Kind, int32_t Index) {
    // Kind 5 and Index 2 give 0x00020005. Unsigned arithmetic makes wrapping well defined; a
    // negative Kind borrows from the upper half.
    return static_cast<int32_t>(static_cast<uint32_t>(int32_t{Kind}) + (static_cast<uint32_t>(Index) << 16));
}

double LogN(double X, double Base) { return std::log2(X) / std::log2(Base); }
double Power(double Base, double Exponent) { return Exponent == 0.0 ? 1.0 : std::pow(Base, Exponent); }
double Exp(double X) { return std::exp(X); }
double Infinity() { return std::numeric_limits<double>::infinity(); }
bool IsInfinite(double X) { return std::isinf(X); }
