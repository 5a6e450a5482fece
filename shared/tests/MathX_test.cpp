// Level and scale arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include "shared/GlobDefs.h"
#include "shared/MathX.h"

namespace {

// Both directions use 6 dB per doubling with level 32768 as 0 dB, so level 1 is 6 * log2(1 /
// 32768) = -90. Levels of zero or less give minus infinity instead of an error.
TEST(MathX, LevelsAndDecibels) {
    struct Case {
        int level;
        double db;
    } to_db[] = {{32768, 0}, {65536, 6}, {1, -90}, {16384, -6}, {65535, 6 * std::log2(65535 / 65536.0) + 6}};
    for (const Case& c : to_db) EXPECT_DOUBLE_EQ(LevelTodB(c.level), c.db) << c.level;
    EXPECT_TRUE(std::isinf(LevelTodB(0)) && LevelTodB(0) < 0);
    EXPECT_TRUE(std::isinf(LevelTodB(-5)) && LevelTodB(-5) < 0);

    // The way back is 32768 * 2^(dB / 6), rounded. 6 dB would be 65536 but yields 65535, while 12
    // dB is not limited. -96 dB gives 0.5, which rounds to the even 0.
    struct Back {
        double db;
        int level;
    } to_level[] = {{0, 32768}, {-90, 1}, {6, 65535}, {12, 131072}, {-96, 0}, {-6, 16384}, {-84, 2}, {-78, 4}};
    for (const Back& b : to_level) EXPECT_EQ(dBToLevel(b.db), b.level) << b.db;
    // 200 dB would need a level of about 2^48, more than a 32-bit int holds, so the conversion
    // throws.
    EXPECT_THROW(dBToLevel(200), EInvalidOp);
}

TEST(MathX, ScaleTables) {
    // The argument 1 passed with this table is the index of its last point, and 4 is the number of
    // sub-steps per table unit, so positions 0 to 40 cover it.
    const TScalePoint two[] = {{0, -90.0}, {10, 0.0}};
    struct P2V {
        int pos;
        // Position 1 is a quarter unit: -90 + 0.25 * 9 = -87.75. Above the table the last value
        // holds, but below it the first segment is extended, so -4 gives -99.
        double value;
    } p2v[] = {{20, -45.0}, {40, 0.0}, {400, 0.0}, {0, -90.0}, {1, -87.75}, {-4, -99.0}, {-2, -94.5}};
    for (const P2V& c : p2v) EXPECT_DOUBLE_EQ(PositionToValue(two, 1, c.pos, 4), c.value) << c.pos;
    struct V2P {
        double value;
        // Unlike the other direction, values are limited at both ends: -200 gives 0 and 3 gives
        // 40.
        int pos;
    } v2p[] = {{-45.0, 20}, {0.0, 40}, {3.0, 40}, {-90.0, 0}, {-200.0, 0}, {-88.875, 0}, {-87.75, 1}, {-86.625, 2}};
    // -88.875 and -86.625 lie half a sub-step from a position: halves go to even.
    for (const V2P& c : v2p) EXPECT_EQ(ValueToPosition(two, 1, 4, c.value), c.pos) << c.value;

    // Three segments, positions and values round-trip at every sub-step.
    const TScalePoint fader[] = {{0, -144.0}, {10, -60.0}, {70, -10.0}, {100, 6.0}};
    for (int p = 0; p <= 1000; ++p) {
        const double v = PositionToValue(fader, 3, p, 10);
        EXPECT_EQ(ValueToPosition(fader, 3, 10, v), p) << p;
    }
    // Zero sub-steps per unit must raise an error in both directions, not return a position or
    // value.
    EXPECT_THROW(PositionToValue(two, 1, 5, 0), EDivByZero);
    EXPECT_THROW(ValueToPosition(two, 1, 0, -5), EDivByZero);
}

TEST(MathX, KeysAndStandardFunctions) {
    struct Case {
        int8_t kind;
        int32_t index;
        uint32_t key;
    } keys[] = {{-1, 2, 0x1FFFF}, {0, 0, 0}, {1, 0, 1}, {5, 3, 0x30005}, {-128, 0, 0xFFFFFF80}, {127, 0x7FFF, 0x7FFF007F}};
    // Compared as unsigned to show the bit pattern: kind -128 with index 0 borrows through the
    // upper half and gives 0xFFFFFF80.
    for (const Case& c : keys) EXPECT_EQ(static_cast<uint32_t>(MakeKey(c.kind, c.index)), c.key) << int(c.kind);
    // LogN takes the value first and the base second; swapped, this would be one third.
    EXPECT_DOUBLE_EQ(LogN(1000, 10), 3.0);
    EXPECT_DOUBLE_EQ(LogN(8, 2), 3.0);
    EXPECT_EQ(Power(0, 0), 1.0);
    // A zero exponent gives 1 whatever the base, even for NaN, which would otherwise spread into
    // the result.
    EXPECT_EQ(Power(std::nan(""), 0), 1.0);
    EXPECT_DOUBLE_EQ(Power(2, 10), 1024.0);
    EXPECT_DOUBLE_EQ(Exp(1), std::exp(1.0));
    EXPECT_TRUE(IsInfinite(Infinity()) && IsInfinite(-Infinity()) && Infinity() > 0);
    EXPECT_FALSE(IsInfinite(1e308) || IsInfinite(std::nan("")));
}

}  // namespace
