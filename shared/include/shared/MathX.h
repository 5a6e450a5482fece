// MathX: the control panel's level and scale arithmetic: linear 16-bit
// levels and decibels, piecewise-linear scale tables (control positions to
// values and back) and the key packing of the key-value list.
#pragma once

#include <cstdint>

#include "shared/Exception.h"

// Linear level: 32768 (0x8000) is 0 dB, each factor 2 is 6 dB.
// Minus infinity for a level of 0 or below; else 6 * log2(level / 65536) + 6.
double LevelTodB(int Level);
// 2 ^ ((dB + 90) / 6), rounded halves to even; 65536 becomes 65535. A
// result beyond 32 bits raises EInvalidOp.
int dBToLevel(double dB);

#pragma pack(push, 1)
// One point of a scale table: a position (in units of Steps sub-steps) and
// its value. A table holds Count + 1 points, by rising position and value.
struct TScalePoint {
    int32_t Pos;
    double Value;
};
#pragma pack(pop)
static_assert(sizeof(TScalePoint) == 12);

// The value at sub-step position P: linear between the points, the last
// point's value above the scale, the first segment continued below it.
// Steps 0 raises EDivByZero.
double PositionToValue(const TScalePoint* Table, int Count, int P, int Steps);
// The sub-step position of value V (clamped to the table's values),
// rounded halves to even. Steps 0 raises EDivByZero.
int ValueToPosition(const TScalePoint* Table, int Count, int Steps, double V);

// Kind sign-extended plus Index shifted left by 16: MakeKey(-1, 2) = 0x1FFFF.
int32_t MakeKey(int8_t Kind, int32_t Index);

double LogN(double X, double Base);
// Base ^ Exponent; 1 for an exponent of 0.
double Power(double Base, double Exponent);
double Exp(double X);
double Infinity();
bool IsInfinite(double X);
